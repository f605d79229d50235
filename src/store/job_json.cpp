#include "store/job_json.h"

#include <fmt/format.h>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "base/json_reader.h"

namespace tp::jobjson {

namespace {

void readTime(json::ObjectReader& r, std::string_view key, std::optional<Time>& out) {
  const boost::json::value* v = r.get(key);
  if (!v) return;
  if (!v->is_string()) {
    std::string ignored;
    r.text(key, ignored);  // reports the type mismatch
    return;
  }
  std::string_view s(v->get_string().data(), v->get_string().size());
  auto t = parseTime(s);
  if (!t) {
    r.fail(Error(fmt::format("json: cannot parse {} as a time into job.{}", quote(s), key), ErrorKind::Invalid));
    return;
  }
  out = *t;
}

Status readEvent(const boost::json::value& v, std::vector<JobEvent>& out) {
  if (v.is_null()) return {};
  json::ObjectReader r(v, "job.history");
  std::optional<Time> at;
  JobEvent e;
  readTime(r, "at", at);
  r.text("what", e.what);
  if (at) e.at = *at;
  if (Status st = r.status(); !st) return st;
  out.push_back(std::move(e));
  return {};
}

Status readJob(const boost::json::value& v, std::vector<Job>& out) {
  if (v.is_null()) return {};
  json::ObjectReader r(v, "job");
  Job j;
  r.integer("id", j.id);
  r.text("queue", j.queue);
  r.text("owner", j.owner);
  r.text("host", j.host);
  r.text("name", j.name);
  r.text("format", j.format);
  r.text("family", j.family);
  r.integer("bytes", j.bytes);
  r.integer("pages", j.pages);
  r.integer("copies", j.copies);
  r.text("sides", j.sides);
  r.text("colour_mode", j.colourMode);
  r.text("state", j.state);
  r.text("printer", j.printer);
  r.integer("remote_id", j.remoteId);
  r.text("error", j.error);
  std::optional<Time> created;
  readTime(r, "created", created);
  if (created) j.created = *created;
  readTime(r, "released", j.released);
  readTime(r, "done", j.done);
  r.objectList("history", [&](const boost::json::value& e) { return readEvent(e, j.history); });
  if (Status st = r.status(); !st) return st;
  out.push_back(std::move(j));
  return {};
}

}  // namespace

Result<StoreData> parseStore(std::string_view text) {
  // The whole document lives only while it is read: a monotonic arena makes
  // building it cheap and frees it in a few large blocks (a store of many
  // jobs is tens of megabytes of JSON).
  boost::json::monotonic_resource arena;
  boost::system::error_code ec;
  boost::json::value doc =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, boost::json::storage_ptr(&arena));
  if (ec) return Error(ec.message(), ErrorKind::Invalid);
  StoreData data;
  json::ObjectReader r(doc, "store");
  r.integer("next_id", data.nextId);
  r.objectList("jobs", [&](const boost::json::value& v) { return readJob(v, data.jobs); });
  if (Status st = r.status(); !st) return st.error();
  return data;
}

Result<Job> parseJob(std::string_view text) {
  boost::json::monotonic_resource arena;
  boost::system::error_code ec;
  boost::json::value doc =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, boost::json::storage_ptr(&arena));
  if (ec) return Error(ec.message(), ErrorKind::Invalid);
  if (!doc.is_object()) return Error("json: a job record is not an object", ErrorKind::Invalid);
  std::vector<Job> one;
  if (Status st = readJob(doc, one); !st) return st.error();
  return std::move(one.front());
}

}  // namespace tp::jobjson
