/*
 * Runs sanitize_untrusted_text over a table of inputs and expected outputs. Control and direction
 * characters must vanish, bytes that are not valid UTF-8 must become U+FFFD, and other text,
 * markup included, must pass unchanged. Some rows sit just outside a removed range to pin its
 * edge.
 */
#include "core/plain_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorel {
namespace {

struct SanitizeCase {
  const char* name;
  std::string in;
  std::string out;
};

TEST(PlainText, SanitizeUntrustedText) {
  // Literals are split after some hex escapes because an escape swallows the hex digits that
  // follow it. The C0 row passes its length, 12, since the pointer constructor would stop at the
  // NUL. E2 82 is a cut-off sequence and gives one replacement; 80 can't follow E0, so E0 80 80
  // gives three.
  const std::vector<SanitizeCase> cases = {
      {"plain text stays", "Welcome to the server", "Welcome to the server"},
      {"line feed and tab stay", "a\nb\tc", "a\nb\tc"},
      {"C0 controls go", std::string("a\x00" "b\x07\x1b[31mc\r\n", 12), "ab[31mc\n"},
      {"DEL goes", "a\x7f" "b", "ab"},
      {"C1 controls go", "a\xc2\x80" "b\xc2\x9b" "c\xc2\x9f", "abc"},
      {"first character above C1 stays", "\xc2\xa0", "\xc2\xa0"},
      {"bidi embeddings and overrides go", "a\xe2\x80\xaa" "b\xe2\x80\xae" "c", "abc"},
      {"bidi isolates go", "\xe2\x81\xa6" "x\xe2\x81\xa9", "x"},
      {"marks go", "\xe2\x80\x8e" "l\xe2\x80\x8f" "r\xd8\x9c", "lr"},
      {"neighbours of the bidi ranges stay", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xe2\x80\x8d"},
      {"other scripts stay", "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80",
       "\xd8\xb3\xd9\x84\xd8\xa7\xd9\x85 \xe4\xbd\xa0\xe5\xa5\xbd \xf0\x9f\x98\x80"},
      {"stray continuation byte", "a\x80" "b", "a\xef\xbf\xbd" "b"},
      {"invalid lead bytes", "\xc0\xaf\xff", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"truncated sequence is one replacement", "x\xe2\x82", "x\xef\xbf\xbd"},
      {"truncated sequence before ASCII", "\xf0\x9f\x98" "a", "\xef\xbf\xbd" "a"},
      {"overlong three-byte form", "\xe0\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"highest code point stays", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"html is only text", "<b>x</b>", "<b>x</b>"},
      {"empty", "", ""},
  };
  // EXPECT lets later rows run after a failure.
  for (const SanitizeCase& c : cases) EXPECT_EQ(sanitize_untrusted_text(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace vantorel
