// Time to replace the user's application image of 120 MB by the new one: the copy is read, hashed,
// written and synced, renamed over the old file, and the folder is synced. And the time the
// handing program takes to hash the checked file for the handover. The images are made here:
// /bin/true with a small squashfs (mksquashfs) naming the application, then random bytes up to the
// size. The source's page cache is warm, as it is for a file the program has just downloaded.
//
//   bench_image_replacement [runs] [folder]   (the folder of the user's file; default: /tmp)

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

#include "src/update/file_digest.h"
#include "src/update/image_replacement.h"
#include "webshell/host/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kImageSize = 120'000'000;
constexpr const char* kIdentifier = "io.velto.desktop.wallet";

void run(const std::string& program, const std::vector<std::string>& args) {
  webshell::Result<int> status = webshell::run_and_wait(
      program, args, webshell::ChildStdio{webshell::Stdio::Null, webshell::Stdio::Inherit});
  if (!status.ok() || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::fprintf(stderr, "%s failed\n", program.c_str());
    std::exit(1);
  }
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The head of an image of this application: the runtime's ELF part, then its squashfs.
std::string image_head(const fs::path& work) {
  const fs::path tree = work / "tree";
  fs::create_directories(tree);
  std::ofstream(tree / (std::string(kIdentifier) + ".desktop"))
      << "[Desktop Entry]\nType=Application\nName=Bench\nExec=bench\nX-AppImage-Version=1.0.0\n";
  run("mksquashfs",
      {tree.native(), (work / "head.squashfs").native(), "-noappend", "-quiet", "-no-progress"});
  return read_file("/bin/true") + read_file(work / "head.squashfs");
}

void write_image(const fs::path& path, const std::string& head, std::uint64_t seed) {
  std::ofstream image(path, std::ios::binary | std::ios::trunc);
  image << head;
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t left = kImageSize - head.size(); left > 0;) {
    for (auto& word : block) word = random();
    const std::uint64_t length = std::min<std::uint64_t>(left, block.size() * 8);
    image.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(length));
    left -= length;
  }
  fs::permissions(path, fs::perms(0755));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string base = argc > 2 ? argv[2] : "/tmp";
  std::string pattern = base + "/velto-bench-replacement.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path work = pattern;
  const std::string head = image_head(work);
  const fs::path source = work / "new.AppImage";
  const fs::path target = work / "Velto-wallet.AppImage";
  write_image(source, head, 1);

  std::vector<double> hashing;
  std::vector<double> replacing;
  for (int i = 0; i < runs; ++i) {
    write_image(target, head, 100 + i);
    run("sync", {});
    const int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    auto start = std::chrono::steady_clock::now();
    webshell::Result<std::string> digest = file_sha256_hex(fd, kImageSize);
    hashing.push_back(seconds_since(start));
    close(fd);
    if (!digest.ok()) return 1;
    start = std::chrono::steady_clock::now();
    webshell::Result<void> replaced =
        replace_image({target.native(), source.native(), *digest, kIdentifier});
    replacing.push_back(seconds_since(start));
    if (!replaced.ok()) {
      std::fprintf(stderr, "%s\n", replaced.error().c_str());
      return 1;
    }
  }
  std::sort(hashing.begin(), hashing.end());
  std::sort(replacing.begin(), replacing.end());
  std::printf(
      "120 MB image in %s, %d runs: handover hash median %.3f s; replacement median %.3f s "
      "(best %.3f s, worst %.3f s)\n",
      base.c_str(), runs, hashing[hashing.size() / 2], replacing[replacing.size() / 2],
      replacing.front(), replacing.back());
  fs::remove_all(work);
  return 0;
}
