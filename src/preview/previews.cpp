/*
 * Answers an ask for the small picture of a document's first page, drawing it only when none is
 * kept. get() returns a kept picture at once; otherwise enter() claims a maker and the job id,
 * make() draws by format, savePreview() stores the result and leave() gives the claim back.
 * enter() and leave() share busy_, making_ and failed_ under mu_, and each successful enter() must
 * be matched by exactly one leave().
 */
#include <optional>

#include "base/log.h"
#include "ipp/raster.h"
#include "preview/png.h"
#include "preview/preview.h"
#include "spool/document.h"

namespace tp {

namespace {

using namespace std::chrono_literals;

// How each format is drawn.
enum class Drawing { Pdf, Pwg, Urf };
struct FormatRule {
  std::string_view format;
  Drawing drawing;
};
constexpr FormatRule kFormats[] = {
    {"application/pdf", Drawing::Pdf},
    {"image/pwg-raster", Drawing::Pwg},
    {"image/urf", Drawing::Urf},
};

std::optional<Drawing> drawingOf(std::string_view format) {
  for (const FormatRule& r : kFormats)
    if (r.format == format) return r.drawing;
  return std::nullopt;
}

// Failures remembered at most; past it the memory starts again.
constexpr size_t kMaxFailed = 10000;

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

Error noPreview() { return Error("no preview", ErrorKind::NotFound); }

// The first page of a PDF drawn by pdftoppm, which reads the document from
// its standard input and writes the PNG to its standard output.
Result<std::string> renderPdf(const std::string& renderer, DocumentReader& doc, const ChildLimits& limits,
                              std::stop_token stop, ChildOutput* seen) {
  if (renderer.empty()) return Error("pdftoppm not found", ErrorKind::NotFound);
  const std::string side = std::to_string(kPreviewSide);
  auto run = runChild({renderer, "-png", "-singlefile", "-f", "1", "-l", "1", "-scale-to", side, "-"}, limits, stop,
                      &doc);
  if (!run) return run.error().wrap("pdftoppm: ");
  // Copied before the checks below, so the caller also gets the output of a run that is then
  // rejected, and before the output is moved out.
  if (seen) *seen = *run;
  if (run->status != 0) return Error("pdftoppm: exit status " + std::to_string(run->status));
  if (run->outputCut) return Error("pdftoppm: picture too large");
  // Exit status 0 alone does not prove a picture: the output must start with the eight signature
  // bytes, so empty output fails here too.
  if (!std::string_view(run->output).starts_with(kPngSignature)) return Error("pdftoppm: no picture");
  return std::move(run->output);
}

Result<std::string> drawRaster(DocumentReader& doc, RasterKind kind) {
  auto page = firstRasterPage(doc, kind, kPreviewSide);
  if (!page) return Error("raster: first page not drawable", ErrorKind::Invalid);
  return encodePng(*page);
}

}  // namespace

ChildLimits Previews::defaultLimits() {
  ChildLimits l;
  l.memoryBytes = int64_t{256} << 20;
  l.cpu = 5s;
  l.wall = 15s;
  l.outputMax = 4 << 20;
  l.fileSizeMax = 0;
  l.confine = true;
  return l;
}

bool previewableFormat(std::string_view format) { return drawingOf(format).has_value(); }

bool mayPreview(const Job& j) { return jobstate::isReleasable(j.state) && previewableFormat(j.format); }

// renderer_ is not written again after construction, which is why make() can read it without
// holding mu_.
Previews::Previews(Options options) : opt_(std::move(options)), renderer_(opt_.renderer) {
  if (renderer_.empty()) renderer_ = findExecutable("pdftoppm");
}

Previews& Previews::shared() {
  static Previews* previews = new Previews(Options{{}, 2, defaultLimits()});
  return *previews;
}

Result<std::string> Previews::make(const Job& j, std::stop_token stop, ChildOutput* renderer) {
  const auto drawing = drawingOf(j.format);
  if (!drawing) return noPreview();
  auto doc = openDocument(j.file);
  if (!doc) return doc.error();
  switch (*drawing) {
    case Drawing::Pdf:
      return renderPdf(renderer_, **doc, opt_.limits, stop, renderer);
    case Drawing::Pwg:
      return drawRaster(**doc, RasterKind::PWG);
    case Drawing::Urf:
      return drawRaster(**doc, RasterKind::URF);
  }
  return noPreview();
}

Result<std::string> Previews::get(const Job& j, std::stop_token stop) {
  if (!mayPreview(j)) return noPreview();
  if (auto kept = loadPreview(j.file)) return kept;
  if (Status entered = enter(j.id, stop); !entered) return entered.error();
  // Another ask may have made it while this one waited.
  if (auto kept = loadPreview(j.file)) {
    leave(j.id, false);
    return kept;
  }
  auto png = make(j, stop);
  if (!png) {
    const bool cancelled = png.error().is(ErrorKind::Cancelled);
    // A cancelled make says nothing about the document, so it is not remembered; any other error
    // is, and enter() then answers later asks with NotFound.
    leave(j.id, !cancelled);
    if (cancelled) return png.error();
    log::warn("no preview of a document", {{"job", j.id}, {"err", png.error().message()}});
    return Error("no preview: " + png.error().message(), ErrorKind::NotFound);
  }
  // Saved before leave(), so that an ask waiting for this job finds the file at its second
  // loadPreview(). If saving fails, the picture is still returned and a later ask draws it again.
  if (Status kept = savePreview(j.file, *png); !kept)
    log::warn("preview not kept", {{"job", j.id}, {"err", kept.error().message()}});
  leave(j.id, false);
  return png;
}

Status Previews::enter(int64_t id, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const auto deadline = std::chrono::steady_clock::now() + opt_.limits.wall;
  // A remembered failure ends the wait as well, since it needs no maker. With two makers and only
  // job 7 being made, an ask for job 8 goes ahead, while a second ask for 7 waits although a maker
  // is free.
  const bool free = changed_.wait_until(lock, stop, deadline, [&] {
    return failed_.contains(id) || (busy_ < opt_.makers && !making_.contains(id));
  });
  // The wait can end with its condition met and a stop raised, so the stop is tested first.
  // Nothing is claimed yet, so these returns need no leave().
  if (stop.stop_requested()) return Error("stopped", ErrorKind::Cancelled);
  if (failed_.contains(id)) return noPreview();
  if (!free) return Error("no preview maker came free", ErrorKind::Timeout);
  busy_++;
  making_.insert(id);
  return {};
}

void Previews::leave(int64_t id, bool failed) {
  {
    std::lock_guard lock(mu_);
    busy_--;
    making_.erase(id);
    if (failed) {
      if (failed_.size() >= kMaxFailed) failed_.clear();
      failed_.insert(id);
    }
  }
  // Wakes all waiters because they wait for different things: a single one woken might still be
  // held back by its own job being made.
  changed_.notify_all();
}

}  // namespace tp
