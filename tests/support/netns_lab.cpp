/*
 * Builds a small bridged network out of namespaces by running ip commands, and runs processes
 * inside it. create() makes the namespaces, then the server's bridge, then a veth link from each
 * printer to that bridge. The list of names drives the cleanup, so it has to match what exists.
 * Processes from start() belong to the lab until it goes, while run() waits for its command and
 * keeps nothing.
 */
#include "support/netns_lab.h"

#include <unistd.h>

#include <chrono>

namespace tp::test {

namespace {

constexpr milliseconds kIpLimit(10000);

Status ip(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  auto rc = runCommand({args, {}, ""}, kIpLimit);
  if (!rc) return rc.error();
  if (*rc != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    return Error("failed (" + std::to_string(*rc) + "): " + line);
  }
  return {};
}

}  // namespace

std::vector<std::string> NetnsLab::inside(const std::string& ns, std::vector<std::string> argv) {
  // ip replaces itself with the command, so the PID of the spawned process is that of the program
  // inside.
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return argv;
}

Result<std::unique_ptr<NetnsLab>> NetnsLab::create(int printers, int prefix) {
  if (::geteuid() != 0) return Error("network namespaces need root");
  if (findProgram("ip").empty()) return Error("the ip program (iproute2) is not installed");
  std::unique_ptr<NetnsLab> lab(new NetnsLab());
  const std::string base = "tp-disc-" + std::to_string(::getpid());
  // The server takes index 0, so printer i is found at index i.
  lab->names_.push_back(base + "-srv");
  for (int i = 1; i <= printers; i++) lab->names_.push_back(base + "-p" + std::to_string(i));
  // Each namespace is recorded before it is made, so that a failure part
  // way deletes what was made.
  std::vector<std::string> made;
  for (const auto& n : lab->names_) {
    if (Status st = ip({"netns", "add", n}); !st) {
      // The destructor deletes what names_ lists, so the name that could not be added is taken out
      // and left alone.
      lab->names_ = made;
      return st.error();
    }
    made.push_back(n);
  }
  const std::string& srv = lab->serverNs();
  for (auto args : std::vector<std::vector<std::string>>{
           {"-n", srv, "link", "set", "lo", "up"},
           {"-n", srv, "link", "add", "br0", "type", "bridge"},
           {"-n", srv, "addr", "add", serverAddress() + "/" + std::to_string(prefix), "dev", "br0"},
           {"-n", srv, "link", "set", "br0", "up"}}) {
    // names_ is complete by now, so a failure here or below deletes all the namespaces, and the
    // links in them go too.
    if (Status st = ip(args); !st) return st.error();
  }
  // For i = 1, vp1 joins br0 in the server's namespace and its other end is eth0 in the printer's,
  // at 10.250.0.11. Both ends are created directly in their namespaces, so the names cannot clash
  // with the machine's own interfaces.
  for (int i = 1; i <= printers; i++) {
    const std::string& p = lab->printerNs(i);
    const std::string port = "vp" + std::to_string(i);
    for (auto args : std::vector<std::vector<std::string>>{
             {"link", "add", port, "netns", srv, "type", "veth", "peer", "name", "eth0", "netns", p},
             {"-n", srv, "link", "set", port, "master", "br0"},
             {"-n", srv, "link", "set", port, "up"},
             {"-n", p, "link", "set", "lo", "up"},
             {"-n", p, "addr", "add", printerAddress(i) + "/" + std::to_string(prefix), "dev", "eth0"},
             {"-n", p, "link", "set", "eth0", "up"}}) {
      if (Status st = ip(args); !st) return st.error();
    }
  }
  return lab;
}

NetnsLab::~NetnsLab() {
  // The processes first: a namespace lives on while a process is in it.
  while (!procs_.empty()) {
    procs_.back().stop();
    procs_.pop_back();
  }
  // A failed delete is ignored, so that the remaining namespaces are still deleted.
  for (const auto& n : names_) (void)ip({"netns", "del", n});
}

Status NetnsLab::start(const std::string& ns, SpawnOptions opts) {
  opts.argv = inside(ns, std::move(opts.argv));
  auto p = ChildProcess::spawn(opts);
  if (!p) return p.error();
  procs_.push_back(std::move(*p));
  return {};
}

Result<int> NetnsLab::run(const std::string& ns, SpawnOptions opts, milliseconds limit) {
  opts.argv = inside(ns, std::move(opts.argv));
  return runCommand(opts, limit);
}

}  // namespace tp::test
