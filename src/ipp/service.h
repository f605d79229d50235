// The IPP print service: every configured queue is an IPP printer at
// /ipp/print/<queue name> on the plain HTTP and the TLS listener. Computers
// print to it as to any network printer; a job sent to a hold queue is
// stored with its document and page count and waits for its owner at a
// copier; a job sent to a direct queue goes on to the queue's printer at
// once (through the release engine's sendDirect). Computers can also list, inspect and
// cancel their jobs.
//
// The request is decoded from the start of the streamed body (the document
// that follows streams into the job's spool file, never whole in memory),
// dispatched through one table from operation code to handler, and every
// answer is built by one function. Handlers run on the HTTP server's worker
// threads; any number may run at once, also for the same job: every job
// change goes through the store. A Get-Printer-Attributes whose answer is
// kept (ipp/printer_answers.h) is answered on the I/O thread instead.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tp {

class Server;
namespace http {
class Router;
class Request;
struct Response;
}  // namespace http

// The largest document one job may carry; one byte more cancels the job.
inline constexpr int64_t kMaxDocumentBytes = int64_t{512} << 20;
// The largest request body: the document and 1 MiB for the IPP message.
inline constexpr int64_t kIppBodyLimit = kMaxDocumentBytes + (int64_t{1} << 20);
// The path prefix of the queues; the rest of the path names the queue.
inline constexpr std::string_view kQueuePrefix = "/ipp/print/";

// Registers the queue endpoint for every method under kQueuePrefix, with
// kIppBodyLimit, and gives the server its spool quota when it has none
// (the default measured from the spool's disk now; logged as "spool quota").
// The server must outlive the router's use of the route. Fails only when
// the route is already registered.
Status registerIppRoutes(http::Router& router, Server& server);

// The endpoint itself. POST: an IPP request (and for Print-Job and
// Send-Document the document after it), answered with an IPP message
// (HTTP 200, application/ipp), or HTTP 400 "bad IPP request" when the body
// does not start with an IPP message. Any other method: a short plain-text
// note that this is a print queue.
http::Response handleIPP(Server& server, http::Request& req);

// The host part of a peer address ("192.0.2.7:51234" gives "192.0.2.7",
// "[::1]:51234" gives "::1"); the whole text when it has no port.
std::string clientHost(std::string_view remoteAddr);

// The queue name a path names: the rest after kQueuePrefix, percent-decoded
// as one path segment; empty when the path does not start with the prefix
// or its escapes are malformed.
std::string queueNameFromPath(std::string_view path);

}  // namespace tp
