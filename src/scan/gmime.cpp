/*
 * Wraps the GMime calls that need care: one-time initialisation, releasing objects, and reading a
 * single mailbox address out of a text.
 */
#include "scan/gmime.h"

#include <gmime/gmime.h>

#include <mutex>

namespace tp {

void gmimeInit() {
  // Makes concurrent first callers wait until g_mime_init() has finished, and later calls cost
  // next to nothing.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

void gobjectUnref(void* p) { g_object_unref(p); }

std::optional<std::string> parseMailbox(const std::string& text) {
  gmimeInit();
  GobjectPtr<InternetAddressList> list(internet_address_list_parse(nullptr, text.c_str()));
  // Two addresses in the text are refused rather than the first one taken; a group is refused
  // below.
  if (!list || internet_address_list_length(list.get()) != 1) return std::nullopt;
  InternetAddress* a = internet_address_list_get_address(list.get(), 0);
  if (!INTERNET_ADDRESS_IS_MAILBOX(a)) return std::nullopt;
  const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
  if (!addr || !*addr) return std::nullopt;
  return std::string(addr);
}

}  // namespace tp
