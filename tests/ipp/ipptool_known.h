// The tests of ipptool's bundled suites that a hold queue fails, each with
// its reason, and the tests it once failed that must pass now. Any other
// failure is a fault.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tp::test {

inline const std::map<std::string, const char*>& ipptoolKnownFailures() {
  static const std::map<std::string, const char*> known = {
      // Requests are answered without checking request ids, versions or
      // the required operation attributes; the answer echoes what came,
      // and the queue comes from the path.
      {"RFC 8011 section 4.1.1: Bad request-id value 0", "no request-id check"},
      {"RFC 8011 section 4.1.4: No Operation Attributes", "no check of the operation attributes"},
      {"RFC 8011 section 4.1.4: attributes-charset", "no check of the operation attributes"},
      {"RFC 8011 section 4.1.4: attributes-natural-language", "no check of the operation attributes"},
      {"RFC 8011 section 4.1.4: attributes-natural-language + attributes-charset",
       "no check of the operation attributes"},
      {"RFC 8011 section 4.1.8: Unsupported IPP version 0.0", "no version check"},
      {"RFC 8011 section 4.2: No printer-uri operation attribute", "the queue comes from the path"},
      {"Send-Document missing last-document: Send-Document Operation", "last-document defaults to true"},
      // Get-Jobs without requested-attributes answers the eight basic job
      // attributes (RFC 8011: job-id and job-uri alone).
      {"RFC 8011 section 4.2.6: Get-Jobs Operation (default)", "Get-Jobs answers eight attributes by default"},
      {"RFC 8011 section 4.2.6: Get-Jobs Operation (my-jobs)", "Get-Jobs answers eight attributes by default"},
      {"RFC 8011 section 4.2.6: Get-Jobs Operation (which-jobs=not-completed)",
       "Get-Jobs answers eight attributes by default"},
      {"RFC 8011 section 4.2.6: Get-Jobs Operation (which-jobs=completed)",
       "Get-Jobs answers eight attributes by default (and no job has completed on a new queue)"},
      // A held job waits for its owner at a copier: it never completes
      // while the suite runs. The next two fail only while no job of the
      // queue has completed (or been cancelled) yet.
      {"Get-Job-Attributes Until Job Complete", "a held job waits for its owner"},
      {"RFC 8011 section 4.2.6: Get-Jobs Operation (which-jobs, requested-attributes)",
       "no completed job to list yet"},
      {"RFC 8011 section 4.3.3: Cancel-Job Operation (completed job)",
       "the job it cancels is held, not completed"},
      // What the queue does not offer, and would have to make up.
      {"PWG 5100.14 section 5.1/5.2 - Required Operations and Attributes",
       "image/jpeg and image/pwg-raster only when configured, and no multiple-operation-time-out, overrides, "
       "page-ranges, printer-config-change-*, printer-icons, printer-supply*"},
      {"PWG 5100.12 section 6.3 - Required Printer Description Attributes",
       "no job-hold-until-supported, job-priority, job-sheets, notifications"},
      {"PWG 5100.12 section 6.4 - Required Printer Description Attributes", "IPP 2.2 attributes not offered"},
  };
  return known;
}

// Tests that failed before the queues described themselves to driverless
// clients, and pass now.
inline const std::vector<std::string>& ipptoolMended() {
  static const std::vector<std::string> mended = {
      "PWG 5100.12 section 6.2 - Required Printer Description Attributes",
      "RFC 8011 section 4.3.4: Get-Job-Attributes Operation",
  };
  return mended;
}

}  // namespace tp::test
