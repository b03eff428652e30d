// Translation of user-visible text.  The catalogs hold the Bitcoin wording;
// `_` swaps the Litecoin words for the Bitcoin ones before the lookup and
// back afterwards.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantorel {

// The translated text (the text itself when no catalog has it).
std::string _(std::string_view text);

// Switches to the catalog of a language code ("de_DE"; when it has none,
// that of its language "de"); an empty code keeps the current one; a code
// without a catalog means no translation.  A catalog that cannot be read is
// logged as a warning and means no translation too, and so does a code that
// is not a plain name (letters, digits, "_", "-", ".", "@").  Safe on every
// thread: lookups see either the old catalog or the new one.
void set_language(const std::string& code);

// Directory of the catalogs: <dir>/<code>/LC_MESSAGES/vantorel.mo (GNU .mo
// files, either byte order).  Defaults to the "locale" directory of the
// program's resources; takes effect at the next set_language.
void set_locale_dir(const std::string& dir);

// The languages offered in the settings: (code, untranslated name), the
// empty code meaning the system default.
const std::vector<std::pair<std::string, std::string>>& languages();

}  // namespace vantorel
