#include "webshell/window/download_names.h"

#include <glib.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace webshell::detail;

TEST(DownloadNames, SuggestedNamesAreCleaned) {
  struct Row {
    std::string suggested, cleaned;
  };
  const Row rows[] = {
      {"statement.csv", "statement.csv"},
      {"export (1).txt", "export (1).txt"},
      {"گزارش ماهانه.pdf", "گزارش ماهانه.pdf"},
      // The zero-width non-joiner of Persian words stays.
      {"نیم\u200cفاصله.txt", "نیم\u200cفاصله.txt"},
      // No part of a path survives as a directory.
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "etc_passwd"},
      {"..\\..\\Windows\\win.ini", "Windows_win.ini"},
      {"C:\\Users\\me\\report.pdf", "C:_Users_me_report.pdf"},
      {"Q1/Q2 report.pdf", "Q1_Q2 report.pdf"},
      {"a/./b/../c.txt", "a_b_c.txt"},
      {"dir/", "dir"},
      // Nothing hidden, nothing easily missed at either end.
      {".hidden", "hidden"},
      {"...env", "env"},
      {" . name.txt ", "name.txt"},
      {"name.txt.", "name.txt."},
      // Controls go, whatever their kind.
      {"line\nbreak.txt", "linebreak.txt"},
      {"tab\tand\rcr.txt", "tabandcr.txt"},
      {std::string("nul\0byte.txt", 12), "nulbyte.txt"},
      {"del\x7f.txt", "del.txt"},
      {"c1\u0085\u009b.txt", "c1.txt"},
      {"\x1b[31mred.txt", "[31mred.txt"},
      // Marks that turn text around cannot disguise the extension.
      {"invoice\u202etxt.exe", "invoicetxt.exe"},
      {"a\u2066b\u2069.txt", "ab.txt"},
      {"\ufeffbom.txt", "bom.txt"},
      // A byte that is no UTF-8 becomes the replacement character.
      {"caf\xe9.txt", "caf\ufffd.txt"},
      {"\xff\xfe", "\ufffd\ufffd"},
      // Nothing left: a name of our own.
      {"", "download"},
      {".", "download"},
      {"..", "download"},
      {"../..", "download"},
      {"/", "download"},
      {"\n\t", "download"},
      {"  ", "download"},
  };
  for (const Row& row : rows) {
    const std::string cleaned = clean_download_name(row.suggested);
    EXPECT_EQ(row.cleaned, cleaned) << "suggested: " << row.suggested;
    EXPECT_TRUE(g_utf8_validate(cleaned.data(), static_cast<gssize>(cleaned.size()), nullptr))
        << cleaned;
  }
}

TEST(DownloadNames, LongNamesAreCutOnACharacterBoundaryKeepingTheExtension) {
  const std::string ascii = std::string(300, 'a') + ".pdf";
  EXPECT_EQ(std::string(kMaxDownloadNameBytes - 4, 'a') + ".pdf", clean_download_name(ascii));

  // Two bytes a letter: 195 bytes before the extension would end inside a letter.
  std::string persian;
  for (int i = 0; i < 150; ++i) persian += "س";
  const std::string cut = clean_download_name(persian + ".docx");
  EXPECT_EQ(194u + 5u, cut.size());
  EXPECT_TRUE(cut.ends_with(".docx")) << cut;
  EXPECT_TRUE(g_utf8_validate(cut.data(), static_cast<gssize>(cut.size()), nullptr));

  // Three-byte characters and no extension.
  std::string cjk;
  for (int i = 0; i < 100; ++i) cjk += "表";
  const std::string cut_cjk = clean_download_name(cjk);
  EXPECT_EQ(198u, cut_cjk.size());
  EXPECT_TRUE(g_utf8_validate(cut_cjk.data(), static_cast<gssize>(cut_cjk.size()), nullptr));

  // Compound archive extensions are kept whole.
  const std::string archive = clean_download_name(std::string(300, 'b') + ".tar.gz");
  EXPECT_EQ(std::string(kMaxDownloadNameBytes - 7, 'b') + ".tar.gz", archive);
  // A space just before the cut does not end the name.
  const std::string spaced =
      clean_download_name(std::string(195, 'b') + " " + std::string(50, 'c') + ".pdf");
  EXPECT_EQ(std::string(195, 'b') + ".pdf", spaced);

  EXPECT_EQ(std::string(kMaxDownloadNameBytes, 'z'),
            clean_download_name(std::string(kMaxDownloadNameBytes, 'z')));
}

TEST(DownloadNames, TakenNamesAreNumberedBeforeTheExtension) {
  struct Row {
    std::string name;
    unsigned number;
    std::string numbered;
  };
  const Row rows[] = {
      {"statement.csv", 0, "statement.csv"},
      {"statement.csv", 1, "statement (1).csv"},
      {"statement.csv", 2, "statement (2).csv"},
      {"export.txt", 12, "export (12).txt"},
      {"archive.tar.gz", 1, "archive (1).tar.gz"},
      {"archive.TAR.XZ", 3, "archive (3).TAR.XZ"},
      {"backup.tar", 1, "backup (1).tar"},
      {"photo.jpeg", 1, "photo (1).jpeg"},
      {"README", 1, "README (1)"},
      {"version 1.2.3", 1, "version 1.2 (1).3"},
      {"notes v2.final draft", 1, "notes v2.final draft (1)"},
      {"name.", 1, "name. (1)"},
      {"bashrc", 4, "bashrc (4)"},
      {"download", 1, "download (1)"},
      {"x.averyveryverylongextension", 1, "x.averyveryverylongextension (1)"},
      {"گزارش.pdf", 2, "گزارش (2).pdf"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.numbered, numbered_name(row.name, row.number))
        << row.name << " number " << row.number;
}

}  // namespace
