// The start-up banner of a headless run and the first-time invite box, both written to
// standard output (the only things the server writes there).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tandemquill::config {
struct Config;
}

namespace tandemquill::lib {

// On when NO_COLOR is absent and standard output is a terminal.
bool stdout_colour();

// A database URL with its user information replaced by "***" ("postgres://***@host/db").
std::string mask_database_url(std::string_view url);

// The banner text for this configuration and extension list. Logs the SECURITY warning
// when every signed-in user may write by default.
std::string banner_text(const config::Config& cfg, const std::vector<std::string>& extension_names, bool colour);
void print_banner(const config::Config& cfg, const std::vector<std::string>& extension_names);

// The boxed first-time invite (a blank line before and after).
std::string invite_box(std::string_view code);

}  // namespace tandemquill::lib
