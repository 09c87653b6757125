// Page calls of any shape into the command table. An input is up to 32
// lines, each a call: the command name, a space and the payload; a payload
// that is not JSON is sent as a bytes body. Every call runs the real command,
// and its answer is checked against what the call and the slot before it say
// it must be: which argument error comes first, the cleaned file name, the
// decoded size of a chunk, the file's length after it, the checks of an
// install.
//
// The run has its own TMPDIR (so the update directory is a scratch folder)
// and a PATH holding only stand-ins for "which", "spd-say" and "xdg-open".
// An install that would succeed ends the process 900 ms later, as it should:
// it runs in a child process, and a package's handover starts the recording
// "xdg-open" stand-in there. An install that would start the downloaded file
// itself (.exe, .msi, .appimage) is not made at all, since that file holds
// the fuzzer's own bytes; one that fails before the start is made in-process.

#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "reference_base64.h"
#include "src/commands.h"
#include "src/update/installer_name.h"
#include "src/update/slot.h"

namespace fs = std::filesystem;
using simdjson::dom::element;
using simdjson::dom::element_type;
using webshell::CommandCall;
using webshell::Outcome;
using webshell::Payload;
using webshell::StateRegistry;

namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "dispatch fuzzer: %s\n", what.c_str());
  std::abort();
}

fs::path g_root;

fs::path update_directory() {
  return g_root / "tmp" / "velto-update";
}
fs::path opener_log() {
  return g_root / "xdg-open.log";
}

void write_script(const fs::path& path, const std::string& body) {
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

void remove_root() {
  std::error_code ignored;
  if (!g_root.empty()) fs::remove_all(g_root, ignored);
}

void set_up_environment() {
  const char* base = std::getenv("TMPDIR");
  std::string root_template =
      (fs::path(base && *base ? base : "/tmp") / "velto-dispatch-fuzz-XXXXXX").string();
  if (!mkdtemp(root_template.data())) fail("cannot create the scratch folder");
  g_root = root_template;
  for (const char* folder : {"bin", "home", "tmp"}) fs::create_directories(g_root / folder);
  // "which NAME" succeeds when NAME is a program beside it.
  write_script(g_root / "bin" / "which", "[ -x \"${0%/*}/$1\" ]\n");
  write_script(g_root / "bin" / "spd-say", "exit 0\n");
  write_script(g_root / "bin" / "xdg-open",
               "printf '%s\\n' \"$*\" >> '" + opener_log().string() + "'\n");
  setenv("HOME", (g_root / "home").c_str(), 1);
  setenv("TMPDIR", (g_root / "tmp").c_str(), 1);
  setenv("PATH", (g_root / "bin").c_str(), 1);
  std::atexit(remove_root);
}

// The readers' rules, restated from the argument conventions.
enum class Kind { Text, F32, U64 };
struct Parameter {
  std::string_view key;
  Kind kind;
  bool required;
};
struct CommandShape {
  std::string_view name;
  std::vector<Parameter> parameters;
};

const std::vector<CommandShape>& command_shapes() {
  static const std::vector<CommandShape> shapes = {
      {"tts_available", {}},
      {"tts_speak",
       {{"text", Kind::Text, true}, {"lang", Kind::Text, false}, {"rate", Kind::F32, false}}},
      {"tts_stop", {}},
      {"velto_update_begin", {{"filename", Kind::Text, true}, {"total", Kind::U64, false}}},
      {"velto_update_chunk", {{"data", Kind::Text, true}}},
      {"velto_update_install", {}},
  };
  return shapes;
}

const CommandShape* find_shape(std::string_view name) {
  for (const CommandShape& shape : command_shapes()) {
    if (shape.name == name) return &shape;
  }
  return nullptr;
}

// The first member with this key, as a lookup by key finds it.
std::optional<element> member(const Payload& payload, std::string_view key) {
  simdjson::dom::object object;
  if (payload.json().get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
  for (auto field : object) {
    if (field.key == key) return field.value;
  }
  return std::nullopt;
}

// What the first unreadable argument's error must look like: its exact
// text, or its beginning and end when the detail names the value found.
struct ArgumentError {
  std::string prefix;
  std::string suffix;
};

std::optional<ArgumentError> expected_argument_error(const CommandShape& shape,
                                                     const Payload& payload) {
  for (const Parameter& parameter : shape.parameters) {
    const std::string head = "invalid args `" + std::string(parameter.key) + "` for command `" +
                             std::string(shape.name) + "`: ";
    if (payload.is_bytes()) {
      return ArgumentError{head + "command " + std::string(shape.name) +
                               " expected a value for key " + std::string(parameter.key) +
                               " but the IPC call used a bytes payload",
                           ""};
    }
    const std::optional<element> value = member(payload, parameter.key);
    if (!value) {
      if (!parameter.required) continue;
      return ArgumentError{head + "command " + std::string(shape.name) + " missing required key " +
                               std::string(parameter.key),
                           ""};
    }
    const element_type type = value->type();
    if (type == element_type::NULL_VALUE && !parameter.required) continue;
    switch (parameter.kind) {
      case Kind::Text:
        if (type != element_type::STRING) {
          return ArgumentError{head + "invalid type: ", ", expected a string"};
        }
        break;
      case Kind::F32:
        if (type != element_type::INT64 && type != element_type::UINT64 &&
            type != element_type::DOUBLE) {
          return ArgumentError{head + "invalid type: ", ", expected f32"};
        }
        break;
      case Kind::U64:
        if (type == element_type::INT64 && value->get_int64().value_unsafe() < 0) {
          return ArgumentError{head + "invalid value: integer `", "`, expected u64"};
        }
        if (type != element_type::INT64 && type != element_type::UINT64) {
          return ArgumentError{head + "invalid type: ", ", expected u64"};
        }
        break;
    }
  }
  return std::nullopt;
}

std::string text_member(const Payload& payload, std::string_view key) {
  return std::string(member(payload, key)->get_string().value_unsafe());
}

std::optional<std::uintmax_t> size_of(const fs::path& path) {
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error) return std::nullopt;
  return size;
}

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct Answer {
  Outcome outcome = Outcome::Failure;
  std::string json;
  int count = 0;
};

// Expected answer: the JSON text exactly, with its outcome.
struct Expected {
  Outcome outcome;
  std::string json;
};

class Session {
 public:
  Session() { m_state.manage<UpdateSlot>(); }

  void call(std::string name, Payload payload) {
    const CommandShape* shape = find_shape(name);
    if (!shape) {
      dispatch(name, std::move(payload), /*handled=*/false);
      return;
    }
    const std::optional<ArgumentError> argument_error = expected_argument_error(*shape, payload);
    if (argument_error) {
      const Answer answer = dispatch(name, std::move(payload), true);
      const std::string text = failure_text(answer, name);
      if (!text.starts_with(argument_error->prefix) || !text.ends_with(argument_error->suffix) ||
          (argument_error->suffix.empty() && text != argument_error->prefix)) {
        fail("argument error of " + name + ": got " + text + ", expected " +
             argument_error->prefix + "..." + argument_error->suffix);
      }
      return;
    }
    if (name == "tts_available") {
      expect(dispatch(name, std::move(payload), true), {Outcome::Success, "true"}, name);
    } else if (name == "tts_stop") {
      expect(dispatch(name, std::move(payload), true), {Outcome::Success, "null"}, name);
    } else if (name == "tts_speak") {
      speak(std::move(payload));
    } else if (name == "velto_update_begin") {
      begin(std::move(payload));
    } else if (name == "velto_update_chunk") {
      chunk(std::move(payload));
    } else {
      install(std::move(payload));
    }
    check_slot();
  }

 private:
  Answer dispatch(const std::string& name, Payload payload, bool handled) {
    Answer answer;
    {
      CommandCall call(name, std::move(payload), webshell::AppHandle(), m_state,
                       [&](Outcome outcome, std::string json) {
                         answer.outcome = outcome;
                         answer.json = std::move(json);
                         ++answer.count;
                       });
      if (dispatch_command(call) != handled) fail("dispatch_command misjudged the name " + name);
      // A name outside the table is left to the shell, which answers it.
      if (answer.count != (handled ? 1 : 0))
        fail(name + ": answered during the dispatch " + std::to_string(answer.count) + " times");
    }  // the call is dropped here; an unanswered one settles itself, which is not ours to judge
    return answer;
  }

  static std::string failure_text(const Answer& answer, const std::string& name) {
    if (answer.outcome != Outcome::Failure) fail(name + " succeeded: " + answer.json);
    const nlohmann::json value = nlohmann::json::parse(answer.json, nullptr, false);
    if (!value.is_string()) fail(name + " failed with a non-text: " + answer.json);
    return value.get<std::string>();
  }

  static void expect(const Answer& answer, const Expected& expected, const std::string& name) {
    if (answer.outcome != expected.outcome || answer.json != expected.json) {
      fail(name + " answered " +
           std::string(answer.outcome == Outcome::Success ? "ok " : "error ") + answer.json +
           ", expected " + expected.json);
    }
  }

  void speak(Payload payload) {
    // Texts come from JSON, so they may hold U+0000, which no argument vector can carry.
    const std::string text = text_member(payload, "text");
    const std::optional<element> lang = member(payload, "lang");
    const bool nul = text.find('\0') != std::string::npos ||
                     (lang && lang->is_string() &&
                      lang->get_string().value_unsafe().find('\0') != std::string_view::npos);
    const Answer answer = dispatch("tts_speak", std::move(payload), true);
    if (answer.outcome == Outcome::Success && answer.json == "null") return;
    if (nul && failure_text(answer, "tts_speak") == "nul byte found in provided data") return;
    fail("tts_speak answered " + answer.json);
  }

  void begin(Payload payload) {
    const webshell::Result<std::string> cleaned =
        clean_installer_name(text_member(payload, "filename"));
    const std::optional<element> total_value = member(payload, "total");
    std::uint64_t total = 0;
    if (total_value && !total_value->is_null()) {
      total = total_value->type() == element_type::UINT64
                  ? total_value->get_uint64().value_unsafe()
                  : static_cast<std::uint64_t>(total_value->get_int64().value_unsafe());
    }
    const Answer answer = dispatch("velto_update_begin", std::move(payload), true);
    auto& slot = m_state.get<UpdateSlot>();
    if (!cleaned.ok()) {
      expect(answer, {Outcome::Failure, json_string(cleaned.error())}, "velto_update_begin");
      return;
    }
    const fs::path path = update_directory() / cleaned.value();
    expect(answer, {Outcome::Success, json_string(path.string())}, "velto_update_begin");
    if (slot.path != path || slot.total != total || slot.received != 0)
      fail("the slot does not hold the new download");
    if (size_of(path) != 0u) fail("a begun download is not an empty file");
  }

  void chunk(Payload payload) {
    const auto decoded = reference_decode_base64(text_member(payload, "data"));
    auto& slot = m_state.get<UpdateSlot>();
    const std::optional<fs::path> path = slot.path;
    const std::uint64_t received = slot.received;
    const Answer answer = dispatch("velto_update_chunk", std::move(payload), true);
    if (!decoded) {
      expect(answer, {Outcome::Failure, json_string("bad base64")}, "velto_update_chunk");
    } else if (!path) {
      expect(answer, {Outcome::Failure, json_string("no download in progress")},
             "velto_update_chunk");
    } else {
      const std::uint64_t now = received + decoded->size();
      expect(answer, {Outcome::Success, std::to_string(now)}, "velto_update_chunk");
      if (slot.received != now || size_of(*path) != now)
        fail("the file and the count of a download disagree");
    }
    if (slot.path != path) fail("a chunk changed the download's path");
  }

  void install(Payload payload) {
    auto& slot = m_state.get<UpdateSlot>();
    Expected expected{Outcome::Failure, json_string("no download in progress")};
    bool starts_a_program = false;
    if (slot.path) {
      const std::optional<std::uintmax_t> size = size_of(*slot.path);
      if (!size || *size == 0 || *size != slot.received) {
        expected.json = json_string("incomplete download");
      } else if (slot.total != 0 && slot.received != slot.total) {
        expected.json = json_string("size mismatch");
      } else {
        expected = {Outcome::Success, json_string(slot.path->string())};
        starts_a_program = true;
      }
    }
    if (!starts_a_program) {
      expect(dispatch("velto_update_install", std::move(payload), true), expected,
             "velto_update_install");
      return;
    }
    if (!ascii_lowercase(slot.path->filename().string()).ends_with(".deb")) return;
    fs::remove(opener_log());
    expect(install_in_child(std::move(payload)), expected, "velto_update_install");
    std::ifstream log(opener_log());
    std::string line, more;
    if (!std::getline(log, line) || line != slot.path->string() || std::getline(log, more))
      fail("the package was not handed to xdg-open alone");
  }

  // The exit timer of a handover ends the child, not the fuzzer.
  Answer install_in_child(Payload payload) {
    int channel[2];
    if (pipe(channel) != 0) fail("no pipe");
    const pid_t child = fork();
    if (child < 0) fail("no fork");
    if (child == 0) {
      close(channel[0]);
      const Answer answer = dispatch("velto_update_install", std::move(payload), true);
      const std::string message =
          std::string(answer.outcome == Outcome::Success ? "S" : "F") + answer.json;
      // The opener has ended, and written its line, before the answer goes back.
      while (wait(nullptr) > 0) {
      }
      (void)!write(channel[1], message.data(), message.size());
      _exit(0);
    }
    close(channel[1]);
    std::string message;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot read the child's answer");
      }
      message.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.empty())
      fail("the install's child process failed");
    return Answer{message[0] == 'S' ? Outcome::Success : Outcome::Failure, message.substr(1), 1};
  }

  // A download only ever lives in the update directory, under a clean name.
  void check_slot() {
    auto& slot = m_state.get<UpdateSlot>();
    if (!slot.path) return;
    const webshell::Result<std::string> cleaned =
        clean_installer_name(slot.path->filename().string());
    if (slot.path->parent_path() != update_directory() || !cleaned.ok() ||
        cleaned.value() != slot.path->filename().string())
      fail("the slot names a file outside the update directory: " + slot.path->string());
  }

  StateRegistry m_state;
};

// Only the update directory appears in the scratch TMPDIR, holding only
// plain files with clean names.
void check_scratch_folder() {
  for (const auto& entry : fs::directory_iterator(g_root / "tmp")) {
    if (entry.path() != update_directory() || !entry.is_directory() || entry.is_symlink())
      fail("something besides the update directory appeared: " + entry.path().string());
  }
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(update_directory(), error)) {
    const std::string name = entry.path().filename().string();
    const webshell::Result<std::string> cleaned = clean_installer_name(name);
    if (!entry.is_regular_file() || entry.is_symlink() || !cleaned.ok() || cleaned.value() != name)
      fail("an unexpected entry in the update directory: " + name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  set_up_environment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input starts from no download, so that it runs alone as it ran here.
  std::error_code ignored;
  fs::remove_all(update_directory(), ignored);
  Session session;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (int calls = 0; calls < 32 && !rest.empty(); ++calls) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t space = line.find(' ');
    std::string name(line.substr(0, space));
    const std::string body(space == std::string_view::npos ? "" : line.substr(space + 1));
    webshell::Result<Payload> json = Payload::from_json(body);
    session.call(std::move(name), json.ok() ? std::move(json).value()
                                            : Payload::from_bytes(std::vector<std::uint8_t>(
                                                  body.begin(), body.end())));
  }
  check_scratch_folder();
  // The main loop reaps the speech client that tts_speak does not wait for.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  return 0;
}
