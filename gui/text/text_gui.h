// The text front end: one wallet in a full-screen terminal, run by the
// daemon on the main thread ("gui -g text").
#pragma once

namespace vantorel {

// Makes the text front end available as the "text" GUI.
void register_text_gui();

}  // namespace vantorel
