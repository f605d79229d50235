// Small valid PDF documents for print tests.
#pragma once

#include <string>

namespace tp::test {

// A PDF of `pages` pages (at least 1), each showing text, with a correct
// cross-reference table so that real PDF readers count its pages.
std::string makePdf(int pages, const std::string& text = "Tarnwey Print test page");

}  // namespace tp::test
