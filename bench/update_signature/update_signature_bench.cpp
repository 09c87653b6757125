// Time to check a signed application image, by image size: the file is read once for the zeroed
// SHA-256, then gpgv checks the signature over the 64-character digest. The images are made
// here (objcopy adds the sections to /bin/true, a random payload follows), signed with a key made
// for the run; the page cache is warm, as it is for a file the shell has just written.
//
//   bench_update_signature [runs-per-size]

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "src/update/image_digest.h"
#include "src/update/signature.h"
#include "webshell/host/child_process.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a tool; its standard output, or the end of the program when it fails.
std::string tool(const std::string& program, const std::vector<std::string>& args,
                 const fs::path& output) {
  webshell::Result<int> status =
      webshell::run_and_wait(program, args,
                             webshell::ChildStdio{webshell::Stdio::File, webshell::Stdio::Inherit,
                                                  webshell::Stdio::Null, output.native()});
  if (!status.ok() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::fprintf(stderr, "%s failed\n", program.c_str());
    std::exit(1);
  }
  return read_file(output);
}

struct Image {
  fs::path path;
  std::uint64_t size = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char pattern[] = "/tmp/velto-bench-signature.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path work = pattern;
  const fs::path home = work / "gnupg";
  fs::create_directory(home);
  fs::permissions(home, fs::perms::owner_all);
  const fs::path out = work / "tool-output";
  const std::vector<std::string> gpg = {"--homedir", home.native(),     "--batch",
                                        "--quiet",   "--yes",           "--passphrase",
                                        "",          "--pinentry-mode", "loopback"};
  auto with_gpg = [&gpg](std::vector<std::string> args) {
    std::vector<std::string> all = gpg;
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  tool("gpg",
       with_gpg({"--quick-gen-key", "Bench <bench@example.test>", "ed25519", "sign", "never"}),
       out);
  const std::string key = tool("gpg", with_gpg({"--armor", "--export", "bench@example.test"}), out);

  write_file(work / "zeros-1024", std::string(kImageSignatureSize, '\0'));
  write_file(work / "zeros-8192", std::string(kImageKeySize, '\0'));
  tool("objcopy",
       {"--add-section", ".sha256_sig=" + (work / "zeros-1024").native(), "--add-section",
        ".sig_key=" + (work / "zeros-8192").native(), "/bin/true", (work / "runtime").native()},
       out);
  const std::string runtime = read_file(work / "runtime");

  std::printf("%-10s %14s %14s %14s\n", "image", "digest s", "check s", "check MiB/s");
  std::mt19937_64 random(7);
  for (const std::uint64_t mib : {std::uint64_t{100}, std::uint64_t{200}}) {
    // The image: the runtime, then random bytes up to the size.
    const fs::path path = work / ("image-" + std::to_string(mib) + ".AppImage");
    {
      std::ofstream image(path, std::ios::binary | std::ios::trunc);
      image << runtime;
      std::vector<std::uint64_t> block(1 << 17);
      std::uint64_t left = (mib << 20) - runtime.size();
      while (left > 0) {
        for (auto& word : block) word = random();
        const std::uint64_t length = std::min<std::uint64_t>(left, block.size() * 8);
        image.write(reinterpret_cast<const char*>(block.data()),
                    static_cast<std::streamsize>(length));
        left -= length;
      }
    }
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const std::uint64_t size = mib << 20;
    webshell::Result<std::optional<ImageSections>> sections = find_image_sections(fd, size);
    if (!sections.ok() || !*sections) return 1;
    // Signed as a publisher signs: the zeroed digest, the signature written into its section.
    const std::string digest = image_digest(fd, size, **sections)->sha256_hex;
    write_file(work / "digest", digest);
    const std::string signature = tool(
        "gpg", with_gpg({"--armor", "--detach-sign", "--output", "-", (work / "digest").native()}),
        out);
    if (pwrite(fd, signature.data(), signature.size(),
               static_cast<off_t>((*sections)->signature_offset)) < 0) {
      return 1;
    }

    double best_digest = 1e9;
    double best_check = 1e9;
    for (int run = 0; run < runs; ++run) {
      auto start = std::chrono::steady_clock::now();
      if (!image_digest(fd, size, **sections).ok()) return 1;
      best_digest = std::min(best_digest, seconds_since(start));
      start = std::chrono::steady_clock::now();
      webshell::Result<void> checked =
          check_update_signature(Handover::ApplicationImage, fd, size, key);
      best_check = std::min(best_check, seconds_since(start));
      if (!checked.ok()) {
        std::fprintf(stderr, "%s\n", checked.error().c_str());
        return 1;
      }
    }
    close(fd);
    std::printf("%-10s %14.3f %14.3f %14.0f\n", (std::to_string(mib) + " MiB").c_str(), best_digest,
                best_check, static_cast<double>(mib) / best_check);
    fs::remove(path);
  }
  tool("gpgconf", {"--homedir", home.native(), "--kill", "gpg-agent"}, out);
  fs::remove_all(work);
  return 0;
}
