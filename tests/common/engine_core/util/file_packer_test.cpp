/*
 * Exercises FilePacker on ready-made pack files and compares what it hands out with the separate
 * member files and manifest.txt in the same directory. Pack, MemberBytes and Manifest supply the
 * expected side, Slurp drains a returned stream, and PackerLines counts the log lines that one
 * operation wrote. A packer reads its index on the first request that needs it, and a digest check
 * made after that no longer computes digests, so tests of IsValidPack start from a fresh object.
 * Lookups return a stream pointer even on failure, which is why the tests look at fail() and not
 * at null.
 */
#include "common/engine_core/util/file_packer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/engine_core/base/parse_options.h"
#include "common/engine_core/base/result_code.h"
#include "support/conv_log_collector.h"
#include "support/fs_probe.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"

namespace {

using quor::FilePacker;
using testing_support::ConvLogCollector;
using testing_support::ReadFile;
using testing_support::TempDir;

// ENGINE_PACK_DIR is a string supplied by the build. The path is not checked for existence, and
// the no_such_file case relies on that.
std::string Pack(const std::string& stem) {
  return std::string(ENGINE_PACK_DIR) + "/" + stem + ".pack";
}

// Members lie on disk under their entry number, not their name, so two entries with the same name
// still have separate expected bytes.
std::string MemberBytes(const std::string& stem, int index) {
  return ReadFile(std::string(ENGINE_PACK_DIR) + "/members/" + stem + "/" + std::to_string(index));
}

// One manifest line. index is the entry's position in the pack, the number GetFileIndex returns
// and the file name MemberBytes opens. digest is the text stored in the pack, in the letter case
// it has there.
struct ManifestEntry {
  int index;
  std::string digest;
  size_t size;
  std::string name;
};

// What the generator wrote into each well-formed pack, by pack stem.
std::map<std::string, std::vector<ManifestEntry>> Manifest() {
  // A stem without a manifest line gets no key, so at() throws for it. Code that accepts such a
  // pack has to use find().
  std::map<std::string, std::vector<ManifestEntry>> out;
  std::istringstream lines(ReadFile(std::string(ENGINE_PACK_DIR) + "/manifest.txt"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string stem, index, digest, size, name;
    std::getline(fields, stem, '\t');
    std::getline(fields, index, '\t');
    std::getline(fields, digest, '\t');
    std::getline(fields, size, '\t');
    // The name comes last and takes the rest of the line, so a tab inside a name would not split
    // it.
    std::getline(fields, name);
    // Entries keep the order of the lines, which lets tests take [0] as the first one listed. A
    // field that is not a number makes stoi or stoul throw and ends the test.
    out[stem].push_back({std::stoi(index), digest, std::stoul(size), name});
  }
  return out;
}

// Reads from the current position, not from the start. A stream that has already given four bytes
// yields the rest after them.
std::string Slurp(std::istream* is) {
  return std::string(std::istreambuf_iterator<char>(*is), std::istreambuf_iterator<char>());
}

// Lines of the packer's stream log: Warnings at info level, led by operation and source.
int PackerLines(ConvLogCollector& log, char level, const std::string& op, const std::string& text) {
  int n = 0;
  for (const std::string& line : log.Lines()) {
    const size_t head = line.find("] ");
    // The level letter stands right after the first "] ". If a line ends there, head + 2 equals
    // its size, and operator[] gives a zero character that matches no level.
    if (head == std::string::npos || line[head + 2] != level) continue;
    if (line.find(op + " common/engine_core/util/file_packer ") != std::string::npos &&
        line.find(text) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

TEST(FilePackerTest, EmptyPackReadsAndEveryLookupFails) {
  ConvLogCollector log;
  FilePacker packer(Pack("empty").c_str());
  EXPECT_EQ(packer.ReadPackInfo(), quor::kOk);
  EXPECT_EQ(packer.Info().count, 0u);
  // The first lookup on an empty index must still return a usable pointer, with the failure kept
  // in the stream state.
  std::istream* s = packer.GetFileStream("a/b.cfg");
  EXPECT_TRUE(s->fail());
  EXPECT_EQ(PackerLines(log, 'I', "GetFileIndex", "a/b.cfg is not in pack: " + Pack("empty")), 1)
      << log.All();
  EXPECT_EQ(
      PackerLines(log, 'I', "GetFileStream",
                  "no index of a/b.cfg in pack " + Pack("empty") + ", return unknown file stream"),
      1);
  // packer has already read its index and would skip the digests, so the check gets a new object.
  FilePacker fresh(Pack("empty").c_str());
  EXPECT_TRUE(fresh.IsValidPack());
}

TEST(FilePackerTest, MembersReadBackByteEqualUnderEquivalentNames) {
  const auto manifest = Manifest().at("three");
  ASSERT_EQ(manifest.size(), 3u);
  EXPECT_EQ(manifest[0].name.size(), 40u);
  FilePacker packer(Pack("three").c_str());
  for (const ManifestEntry& m : manifest) {
    SCOPED_TRACE(m.name);
    const std::string expected = MemberBytes("three", m.index);
    // Checks the fixtures against each other first, so a stale member file is not mistaken for a
    // packer error.
    ASSERT_EQ(expected.size(), m.size);
    std::string backslashed = m.name;
    for (char& c : backslashed) c = c == '/' ? '\\' : c;
    // Three spellings must reach the same member: as stored, with backslashes for slashes, and
    // with blanks, a tab and a newline around it.
    for (const std::string& name : {m.name, backslashed, " \t" + m.name + "  \n"}) {
      std::istream* s = packer.GetFileStream(name.c_str());
      ASSERT_TRUE(s->good());
      EXPECT_EQ(Slurp(s), expected);
    }
    EXPECT_EQ(packer.GetFileIndex(m.name.c_str()), m.index);
  }
  // Created after the successful lookups, so it holds only what the failing ones below write.
  ConvLogCollector log;
  EXPECT_TRUE(packer.GetFileStream("A/b.cfg")->fail());  // letter case counts
  EXPECT_TRUE(packer.GetFileStream("a/B.cfg")->fail());
  EXPECT_TRUE(packer.GetFileStream(nullptr)->fail());
  // The text search is case-sensitive, so the line for "a/B.cfg" does not add to this count.
  EXPECT_EQ(log.Count("A/b.cfg is not in pack: "), 1);
}

TEST(FilePackerTest, EachRequestGivesItsOwnStreamAtTheFirstByte) {
  FilePacker packer(Pack("three").c_str());
  std::istream* a = packer.GetFileStream("a/b.cfg");
  // Four bytes are read into five zeroed ones, so the array stays terminated and can be turned
  // into a string below.
  char first[5] = {};
  a->read(first, 4);
  // Requested while the first stream stands at byte 4. A shared position would make this one start
  // in the middle.
  std::istream* b = packer.GetFileStream("a/b.cfg");
  EXPECT_NE(a, b);
  EXPECT_EQ(Slurp(b), MemberBytes("three", 2));
  // The four bytes taken earlier plus the rest must give the whole member, so reading b to its end
  // has not moved a.
  EXPECT_EQ(std::string(first) + Slurp(a), MemberBytes("three", 2));

  std::istream* empty = packer.GetFileStream("conf/empty.cfg");
  // An empty member is good until something is read from it, while a missing one has failed from
  // the start. Callers can tell the two apart this way.
  EXPECT_TRUE(empty->good());
  EXPECT_EQ(empty->get(), std::char_traits<char>::eof());
}

TEST(FilePackerTest, UnknownNamesShareOneFailedStream) {
  FilePacker packer(Pack("three").c_str());
  std::istream* x = packer.GetFileStream("missing.cfg");
  std::istream* y = packer.GetFileStream("a/b.cfg/");
  // The last path component alone does not match "a/b.cfg". The same pointer as for "missing.cfg"
  // shows that unknown names get no stream of their own.
  EXPECT_EQ(packer.GetFileStream("b.cfg"), x);
  EXPECT_TRUE(x->fail());
  // "a/b.cfg/" loses its trailing slash and is found.
  EXPECT_NE(y, x);
  EXPECT_EQ(Slurp(y), MemberBytes("three", 2));
}

TEST(FilePackerTest, TheFirstOfTwoEntriesWithOneNameIsFound) {
  FilePacker packer(Pack("dup").c_str());
  EXPECT_EQ(packer.GetFileIndex("dup.cfg"), 0);
  EXPECT_EQ(Slurp(packer.GetFileStream("dup.cfg")), "first copy\n");
}

// Packs in use rely on the first-entry rule, so the index keeps every entry: an empty name and
// names equal only as paths are read, not refused, and a lookup finds the first match.
TEST(FilePackerTest, EmptyAndRepeatedNamesAreKeptAndTheFirstMatchIsFound) {
  FilePacker packer(Pack("names").c_str());
  // Asserted, not just expected, because names is indexed below and a failed read leaves the index
  // empty.
  ASSERT_EQ(packer.ReadPackInfo(), quor::kOk);
  ASSERT_EQ(packer.Info().count, 4u);
  EXPECT_EQ(packer.Info().names[0], "");
  // The index keeps names exactly as stored, with blanks and backslash. They are made equal only
  // when a lookup compares them.
  EXPECT_EQ(packer.Info().names[2], " x\\y.cfg ");
  // Entries 1 and 2 are the same path once blanks and slashes are evened out. Even the exact
  // stored spelling of entry 2 gives entry 1, since the search stops at the first match.
  for (const char* name : {"x/y.cfg", " x\\y.cfg ", "x\\y.cfg"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(packer.GetFileIndex(name), 1);
    EXPECT_EQ(Slurp(packer.GetFileStream(name)), "first\n");
  }
  EXPECT_EQ(packer.GetFileIndex(""), 0);
  EXPECT_EQ(Slurp(packer.GetFileStream("")), "unnamed\n");
  FilePacker checker(Pack("names").c_str());
  EXPECT_TRUE(checker.IsValidPack());
}

TEST(FilePackerTest, OptionsReadFromAMemberStreamApply) {
  // The starting values differ from the expected ones (10 against 25, true against false, 1.0
  // against 0.5), so a member that was not applied shows up.
  int frame_length = 10;
  bool use_energy = true;
  std::string name;
  float dither = 1.0f;
  quor::ParseOptions po("pack options");
  po.Register("frame-length", &frame_length, "");
  po.Register("use_energy", &use_energy, "");
  po.Register("name", &name, "");
  po.Register("dither", &dither, "");
  FilePacker packer(Pack("three").c_str());
  std::istream* s = packer.GetFileStream("a/b.cfg");
  ASSERT_TRUE(s->good());
  EXPECT_EQ(po.ReadConfigFile(*s), quor::kOk);
  EXPECT_EQ(frame_length, 25);
  EXPECT_FALSE(use_energy);
  EXPECT_EQ(name, "a=b");
  // 0.5 is exact in binary, so plain equality is enough.
  EXPECT_EQ(dither, 0.5f);
  // A missing member is a failed stream, which the reader refuses.
  EXPECT_EQ(po.ReadConfigFile(*packer.GetFileStream("kwsr.cfg")), quor::kStreamBroken);
}

// One malformed pack with the check that has to refuse it. not_logged is empty when there is no
// later check to watch.
struct BrokenCase {
  const char* stem;
  int code;
  const char* warning;     // prefix of the one Warning, followed by ", name: <pack>" or the name
  const char* not_logged;  // a later check that must not have run
};

TEST(FilePackerTest, BrokenPacksGiveTheirCodeAndWarningInCheckOrder) {
  // Packs with several faults pin the order of the checks: the identifier comes before the total
  // size, and the total size before the variable head size. Moving a check changes which warning
  // these cases see.
  const BrokenCase cases[] = {
      {"short", quor::kStreamBroken, "packed stream is broken, name: ", ""},
      {"bad_ident", quor::kCheckFailed, "check pack identifier err, name: ", ""},
      {"bad_total", quor::kCheckFailed, "check pack total size err, name: ", ""},
      {"bad_head", quor::kCheckFailed,
       "check pack variable head size err, size: 305 vs 304, name: ", ""},
      {"bad_total_head", quor::kCheckFailed,
       "check pack total size err, name: ", "check pack variable head size err"},
      {"bad_all", quor::kCheckFailed, "check pack identifier err, name: ", "check pack total size"},
      {"out_of_range", quor::kCheckFailed, "check pack entry range err, index: 1, name: ", ""},
      {"huge_count", quor::kCheckFailed,
       "check pack entry table err, count: 268435456, name: ", ""},
      {"no_such_file", quor::kOpenFailed, "open packed file err, name: ", ""},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string path = Pack(c.stem);
    // A collector per case, made before the packer, keeps counts from adding up across cases.
    ConvLogCollector log;
    FilePacker packer(path.c_str());
    EXPECT_EQ(packer.ReadPackInfo(), c.code);
    EXPECT_EQ(PackerLines(log, 'I', "ReadPackInfo", c.warning + path), 1) << log.All();
    if (*c.not_logged != '\0') {
      EXPECT_EQ(log.Count(c.not_logged), 0);
    }
    // A failed read must not leave a partly filled index behind, or later lookups would trust it.
    EXPECT_EQ(packer.Info().count, 0u);
    // Nothing was kept: the next request reads again, fails again, and gets the unknown stream.
    log.Clear();
    std::istream* s = packer.GetFileStream("m.bin");
    EXPECT_TRUE(s->fail());
    EXPECT_EQ(PackerLines(log, 'I', "ReadPackInfo", c.warning + path), 1) << log.All();
    // The lookup adds an error of its own on top of the reader's warning, so a caller who only
    // asked for a member still sees which pack failed.
    EXPECT_EQ(PackerLines(log, 'E', "GetFileIndex", "read pack info err, name: " + path), 1);
    // This request reads the pack again and logs again, so it has to come after the two counts
    // above.
    EXPECT_EQ(packer.GetFileStream("ok.bin"), s);

    log.Clear();
    FilePacker checker(path.c_str());
    EXPECT_FALSE(checker.IsValidPack());
    // The wording is the same as for ReadPackInfo, but the line is led by the operation the caller
    // used.
    EXPECT_EQ(PackerLines(log, 'I', "IsValidPack", c.warning + path), 1) << log.All();
  }
}

TEST(FilePackerTest, UpperCaseDigestFailsTheCheckButTheMemberStillReads) {
  const std::string path = Pack("upper_md5");
  ConvLogCollector log;
  FilePacker checker(path.c_str());
  EXPECT_FALSE(checker.IsValidPack());
  const std::string stored = Manifest().at("upper_md5")[0].digest;
  std::string lower = stored;
  // tolower needs a value in unsigned char range; a negative char would be undefined behaviour.
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // One mismatch gives three lines: the member's name, the digest as stored and the digest as
  // computed. The computed one is in lower case, so an upper-case digest of the right bytes still
  // differs.
  EXPECT_EQ(PackerLines(log, 'I', "IsValidPack", "check md5str failed, name: upper.cfg"), 1);
  EXPECT_EQ(PackerLines(log, 'I', "IsValidPack", "md5str of file is " + stored), 1);
  EXPECT_EQ(PackerLines(log, 'I', "IsValidPack", "md5sum of file is " + lower), 1) << log.All();
  // A failed digest check leaves the index in place, and the same object goes on serving members.
  EXPECT_EQ(Slurp(checker.GetFileStream("upper.cfg")), "--x=1\n");

  // Once the index is read, the check answers without computing digests.
  FilePacker reader(path.c_str());
  // The same pack failed above; only the order of calls differs here.
  EXPECT_TRUE(reader.GetFileStream("upper.cfg")->good());
  EXPECT_TRUE(reader.IsValidPack());
}

// The digests stored in the packs against md5sum of the members as the packer gives them.
TEST(FilePackerTest, DigestCheckAgreesWithMd5sumOfExtractedMembers) {
  const auto manifest = Manifest();
  for (const char* stem : {"three", "dup", "names", "empty", "wrong_md5"}) {
    SCOPED_TRACE(stem);
    TempDir dir;
    FilePacker packer(Pack(stem).c_str());
    // Starts as true, so a pack without manifest entries counts as matching and IsValidPack must
    // accept it.
    bool all_match = true;
    const auto it = manifest.find(stem);
    const std::vector<ManifestEntry> entries =
        it == manifest.end() ? std::vector<ManifestEntry>() : it->second;
    for (const ManifestEntry& m : entries) {
      const std::string file = dir.File(std::to_string(m.index));
      // By entry number, since two entries of "dup" share a name.
      ASSERT_TRUE(testing_support::WriteFile(file, MemberBytes(stem, m.index)));
      // A repeated name resolves to its first entry. For the second "dup.cfg" the lookup gives 0
      // while m.index is 1, so the stream comparison is skipped and only the digest is compared.
      if (m.index == packer.GetFileIndex(m.name.c_str())) {
        EXPECT_EQ(Slurp(packer.GetFileStream(m.name.c_str())), MemberBytes(stem, m.index));
      }
      std::string out;
      ASSERT_EQ(testing_support::RunShell("md5sum " + file, &out), 0) << out;
      // md5sum prints 32 hex digits before the file name.
      all_match = all_match && out.substr(0, 32) == m.digest;
    }
    FilePacker checker(Pack(stem).c_str());
    EXPECT_EQ(checker.IsValidPack(), all_match);
    // Guards the comparison itself: "wrong_md5" has to be the one pack in this list that md5sum
    // disagrees with.
    EXPECT_EQ(all_match, std::string(stem) != "wrong_md5");
  }
}

TEST(FilePackerTest, AMemberThatCannotBeReadGivesTheUnknownStream) {
  TempDir dir;
  const std::string path = dir.File("copy.pack");
  // Works on a copy, because the test cuts and deletes the file.
  ASSERT_TRUE(testing_support::WriteFile(path, ReadFile(Pack("three"))));
  FilePacker packer(path.c_str());
  ASSERT_EQ(packer.ReadPackInfo(), quor::kOk);
  ConvLogCollector log;
  // Cut the file after the index was read: the member data is gone.
  const std::string bytes = ReadFile(path);
  ASSERT_TRUE(testing_support::WriteFile(path, bytes.substr(0, 1200)));
  // The index is still in memory, so the name is found and the failure comes from reading the
  // member's bytes.
  std::istream* s = packer.GetFileStream(Manifest().at("three")[0].name.c_str());
  EXPECT_TRUE(s->fail());
  EXPECT_EQ(PackerLines(log, 'E', "GetFileStream", "read packed file err"), 1) << log.All();
  // Gone entirely: opening fails.
  ASSERT_EQ(unlink(path.c_str()), 0);
  // A new packer has no index yet and must open the file, which no longer exists.
  FilePacker gone(path.c_str());
  EXPECT_TRUE(gone.GetFileStream("a/b.cfg")->fail());
  // Streams handed out earlier stay readable while the packer serves more requests.
  ASSERT_TRUE(testing_support::WriteFile(path, bytes));
  FilePacker again(path.c_str());
  std::istream* kept = again.GetFileStream("a/b.cfg");
  // Five more requests, and then a failing one, must neither move nor replace the stream held in
  // kept.
  for (int i = 0; i < 5; ++i) again.GetFileStream(Manifest().at("three")[0].name.c_str());
  EXPECT_TRUE(again.GetFileStream("no.cfg")->fail());
  EXPECT_EQ(Slurp(kept), MemberBytes("three", 2));
}

TEST(FilePackerTest, PackNameRules) {
  ConvLogCollector log;
  FilePacker packer;
  // Null is refused only while no name has been set. Further down the same call returns kOk and
  // keeps the earlier name.
  EXPECT_EQ(packer.SetPackName(nullptr), quor::kNoName);
  EXPECT_EQ(log.Count('I', "no valid pack name yet"), 1);
  EXPECT_EQ(packer.CheckPackName(), quor::kNoName);
  EXPECT_EQ(PackerLines(log, 'I', "CheckPackName", "pack name is null, please set"), 1);
  // Without a name, reading reports a failed open and not kNoName.
  EXPECT_EQ(packer.ReadPackInfo(), quor::kOpenFailed);
  EXPECT_TRUE(packer.GetFileStream("a/b.cfg")->fail());

  EXPECT_EQ(packer.SetPackName(Pack("empty").c_str()), quor::kOk);
  EXPECT_EQ(packer.SetPackName(nullptr), quor::kOk);
  EXPECT_EQ(packer.ReadPackInfo(), quor::kOk);
  // Another pack name drops the index of the first.
  EXPECT_EQ(packer.SetPackName(Pack("three").c_str()), quor::kOk);
  // The index read before was that of "empty", so finding this member shows that it was read again
  // from the new pack.
  EXPECT_EQ(Slurp(packer.GetFileStream("a/b.cfg")), MemberBytes("three", 2));
}

}  // namespace
