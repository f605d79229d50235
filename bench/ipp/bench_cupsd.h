// cupsd holding jobs, as the benchmark compares against it: a private cupsd
// in the foreground with everything under one folder, loopback only, every
// limit that would throttle a benchmark lifted, logging at warn, and one raw
// queue "hold" that holds every job on a harmless device. Two profiles:
// Debian's defaults (control files written lazily every 30 s, no fsync) and
// durable (every control and state file written at once and fsynced).
#pragma once

#include <grp.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "bench_proc.h"

namespace ippbench {

// The access policy of the comparison set-up: owners for job changes,
// the system group for administration, anyone for printing.
inline constexpr const char* kPolicy = R"(<Policy default>
  JobPrivateAccess default
  JobPrivateValues default
  SubscriptionPrivateAccess default
  SubscriptionPrivateValues default
  <Limit Create-Job Print-Job Print-URI Validate-Job>
    Order deny,allow
  </Limit>
  <Limit Send-Document Send-URI Hold-Job Release-Job Restart-Job Purge-Jobs Set-Job-Attributes Create-Job-Subscription Renew-Subscription Cancel-Subscription Get-Notifications Reprocess-Job Cancel-Current-Job Suspend-Current-Job Resume-Job Cancel-My-Jobs Close-Job CUPS-Move-Job CUPS-Get-Document>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default CUPS-Get-Devices>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Pause-Printer Resume-Printer Enable-Printer Disable-Printer Pause-Printer-After-Current-Job Hold-New-Jobs Release-Held-New-Jobs Deactivate-Printer Activate-Printer Restart-Printer Shutdown-Printer Startup-Printer Promote-Job Schedule-Job-After Cancel-Jobs CUPS-Accept-Jobs CUPS-Reject-Jobs>
    AuthType Default
    Require user @SYSTEM
    Order deny,allow
  </Limit>
  <Limit Cancel-Job CUPS-Authenticate-Job>
    Require user @OWNER @SYSTEM
    Order deny,allow
  </Limit>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
)";

class Cupsd {
 public:
  // Starts it in dir on 127.0.0.1:port with its queue; nullptr on failure.
  static std::unique_ptr<Cupsd> start(const std::string& dir, int port, bool durable) {
    std::unique_ptr<Cupsd> c(new Cupsd());
    c->dir_ = dir;
    c->port_ = port;
    for (const char* sub : {"etc/ppd", "etc/ssl", "spool/tmp", "log", "cache", "run"}) {
      std::string path = dir + "/" + sub;
      bool ok;
      (void)runCommand({"mkdir", "-p", path}, ok);
    }
    // Filters run as lp; cupsd checks the owners and modes of its folders.
    gid_t lp = 0;
    if (group* g = ::getgrnam("lp")) lp = g->gr_gid;
    for (const char* sub : {"spool", "spool/tmp", "cache", "run"}) (void)::chown((dir + "/" + sub).c_str(), 0, lp);
    ::chmod((dir + "/spool").c_str(), 0710);
    ::chmod((dir + "/spool/tmp").c_str(), 01770);
    ::chmod((dir + "/cache").c_str(), 0770);
    ::chmod((dir + "/run").c_str(), 0755);
    ::chmod(dir.c_str(), 0755);

    std::ofstream(dir + "/etc/cupsd.conf")
        << "LogLevel warn\nMaxLogSize 0\nListen 127.0.0.1:" << port << "\nListen " << dir << "/run/cups.sock\n"
        << "Browsing No\nBrowseLocalProtocols none\nDefaultShared No\nWebInterface No\nDefaultAuthType Basic\n"
        << "HostNameLookups Off\nMaxJobs 0\nMaxJobsPerPrinter 0\nMaxJobsPerUser 0\nMaxActiveJobs 0\n"
        << "MaxClients 1024\nMaxClientsPerHost 1024\nLimitRequestBody 0\nMaxHoldTime 0\nMaxJobTime 0\n"
        << "PreserveJobHistory Yes\nPreserveJobFiles Yes\nAutoPurgeJobs No\nKeepAlive Yes\nTimeout 300\n"
        << "DirtyCleanInterval " << (durable ? 0 : 30) << "\nAccessLogLevel actions\n"
        << "<Location />\n  Order allow,deny\n  Allow from 127.0.0.1\n  Allow from @LOCAL\n</Location>\n"
        << "<Location /admin>\n  Order allow,deny\n  Allow from 127.0.0.1\n</Location>\n"
        << kPolicy;
    std::ofstream(dir + "/etc/cups-files.conf")
        << "ServerRoot " << dir << "/etc\nRequestRoot " << dir << "/spool\nTempDir " << dir << "/spool/tmp\n"
        << "CacheDir " << dir << "/cache\nStateDir " << dir << "/run\nAccessLog " << dir << "/log/access_log\n"
        << "ErrorLog " << dir << "/log/error_log\nPageLog " << dir << "/log/page_log\nPrintcap " << dir
        << "/run/printcap\nServerKeychain " << dir << "/etc/ssl\nCreateSelfSignedCerts no\n"
        << "SystemGroup root lpadmin\nPeerCred on\nFileDevice Yes\nSyncOnClose " << (durable ? "Yes" : "No") << "\n";
    if (!c->proc_.start({"cupsd", "-f", "-c", dir + "/etc/cupsd.conf", "-s", dir + "/etc/cups-files.conf"},
                        dir + "/log/stdout")) {
      return nullptr;
    }
    const std::string server = dir + "/run/cups.sock";
    bool up = false;
    for (int i = 0; i < 100 && !up; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      bool ok;
      up = runCommand({"lpstat", "-h", server, "-r"}, ok).find("is running") != std::string::npos;
    }
    if (!up) return nullptr;
    bool ok;
    (void)runCommand({"lpadmin", "-h", server, "-p", "hold", "-E", "-v", "file:///dev/null", "-o",
                      "job-hold-until-default=indefinite", "-o", "printer-error-policy=abort-job"},
                     ok);
    if (!ok) return nullptr;
    (void)runCommand({"cupsenable", "-h", server, "hold"}, ok);
    (void)runCommand({"cupsaccept", "-h", server, "hold"}, ok);
    return c;
  }

  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  static constexpr const char* kPath = "/printers/hold";

 private:
  Cupsd() = default;
  std::string dir_;
  int port_ = 0;
  Child proc_;
};

}  // namespace ippbench
