#pragma once

// The shell's web process extension (web_extension/payload_sender.cpp): found
// beside the running program and handed to the web context, with the name of
// the one function it gives each page's main frame.

#include <webkit2/webkit2.h>

#include <string>

namespace webshell::detail {

// Where the extension is looked for, relative to the directory of the running
// program: installed under <prefix>/lib/<program name>/web-extension, in a
// build tree beside the program.
std::string installed_extension_directory(const std::string& program_path);
std::string build_tree_extension_directory(const std::string& program_path);

// Points the context at the extension and answers the function's name for
// this run; empty when no extension is found (calls with a payload then fail
// with a clear text). Call before the first web view is made.
std::string load_web_extension(WebKitWebContext* context);

}  // namespace webshell::detail
