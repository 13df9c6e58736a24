// The configuration files read from disk: key-encryption key, bearer token
// and protection classes.

#include <grpcpp/client_context.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "core/hex.h"
#include "crypt/blake3_digest.h"
#include "protocol/token_interceptor.h"
#include "transactor/server.h"

namespace zetrel::transactor {
namespace {

namespace fs = std::filesystem;

// A fresh directory, removed with its content when the object goes away.
class TempDir {
 public:
  TempDir() {
    // The process id and a random number keep test runs that overlap from sharing a directory.
    path_ = fs::temp_directory_path() /
            ("zetrel-config-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, while the other object might still be
  // using it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Writes `content` to a file of this directory with the given mode.
  fs::path write(std::string_view name, std::string_view content, ::mode_t mode = 0600) const {
    const fs::path path = path_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loader opens the file.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(content.data(), std::ssize(content));
    // Set explicitly, because the umask shapes the mode of a new file and an existing file keeps
    // the mode it had.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Bytes count up from 0xa0, so key_text(3) is a0 a1 a2. For the sizes used here no byte repeats,
// which makes a shifted or shortened key show up in a comparison.
std::string key_text(std::size_t size) {
  std::string key;
  for (std::size_t i = 0; i < size; ++i) key.push_back(static_cast<char>(0xa0 + i));
  return key;
}

TEST(KekFileTest, ReadsTheKeyAndNamesItByItsDigest) {
  TempDir dir;
  const std::string bytes = key_text(32);
  // What these modes share is that group and others have no bits; the owner's own bits may differ.
  for (::mode_t mode : {0600, 0400, 0700}) {
    const auto kek = load_kek_file(dir.write("kek", bytes, mode));
    ASSERT_TRUE(kek) << std::oct << mode << ": " << kek.error().message;
    const core::ByteSpan span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    EXPECT_TRUE(std::ranges::equal(kek->key->bytes(), span));
    const crypt::Digest digest = crypt::blake3(span);
    // The id is "kek-" and the first 8 digest bytes as 16 hex digits, 20 characters in all, so it
    // can be worked out again from the key alone.
    EXPECT_EQ(kek->id.text(), "kek-" + core::hex_encode(core::ByteSpan(digest.data(), 8)));
    EXPECT_EQ(kek->id.text().size(), 4u + 16u);
  }
}

// Any bit for group or others is enough to refuse, even 0602, which lets others write but not
// read. Each case has a single fault, so the table does not fix which check comes first.
TEST(KekFileTest, RefusesFilesOthersMayReadOrOfTheWrongSize) {
  TempDir dir;
  // The messages quote the full path, so it is built up front; the cases all write to this same
  // name.
  const std::string p = (dir.path() / "kek").string();
  const struct {
    std::string content;
    ::mode_t mode;
    std::string message;
  } cases[] = {
      {key_text(32), 0644,
       "KEK file " + p + " has mode 0644, which lets group or others at it; make it readable by its owner only "
       "(chmod 600 " + p + ")"},
      {key_text(32), 0640,
       "KEK file " + p + " has mode 0640, which lets group or others at it; make it readable by its owner only "
       "(chmod 600 " + p + ")"},
      {key_text(32), 0602,
       "KEK file " + p + " has mode 0602, which lets group or others at it; make it readable by its owner only "
       "(chmod 600 " + p + ")"},
      {"", 0600, "KEK file " + p + " holds 0 bytes; a key-encryption key is exactly 32 bytes"},
      {key_text(31), 0600, "KEK file " + p + " holds 31 bytes; a key-encryption key is exactly 32 bytes"},
      {key_text(32) + "\n", 0600, "KEK file " + p + " holds more than 32 bytes; a key-encryption key is exactly 32 bytes"},
      {std::string(64, 'a'), 0600,
       "KEK file " + p + " holds more than 32 bytes; a key-encryption key is exactly 32 bytes"},
  };
  for (const auto& c : cases) {
    const auto kek = load_kek_file(dir.write("kek", c.content, c.mode));
    ASSERT_FALSE(kek) << c.message;
    EXPECT_EQ(kek.error().message, c.message);
  }

  const auto missing = load_kek_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot open KEK file " + (dir.path() / "absent").string() + ": No such file or directory");
  // Mode 0700 has no bits for group or others, so the refusal can only come from the file type.
  fs::create_directory(dir.path() / "sub");
  ::chmod((dir.path() / "sub").c_str(), 0700);
  const auto directory = load_kek_file(dir.path() / "sub");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "KEK file " + (dir.path() / "sub").string() + " is not a regular file");
}

// The line ending may be "\n" or "\r\n". Spaces are kept, and a single space is a token in its own
// right.
TEST(TokenFileTest, DropsOneTrailingNewline) {
  TempDir dir;
  const struct {
    std::string_view content;
    std::string_view token;
  } cases[] = {
      {"s3cret", "s3cret"},
      {"s3cret\n", "s3cret"},
      {"s3cret\r\n", "s3cret"},
      {"with space ~!\n", "with space ~!"},
      {" ", " "},
  };
  for (const auto& c : cases) {
    // Mode 0644 is accepted here: the owner-only rule of the key file does not apply to the token
    // file.
    const auto token = load_token_file(dir.write("token", c.content, 0644));
    ASSERT_TRUE(token) << c.content << ": " << token.error().message;
    EXPECT_EQ(*token, c.token);
  }
  const std::string long_token(10000, 'x');
  const auto token = load_token_file(dir.write("token", long_token + "\n"));
  ASSERT_TRUE(token) << token.error().message;
  EXPECT_EQ(*token, long_token) << "read past one buffer";
}

// Byte positions count from 1, after one line ending is dropped: "hidden\n\n" becomes "hidden\n",
// whose newline is byte 7. A carriage return without a newline is not a line ending, so it stays
// and is refused.
TEST(TokenFileTest, RefusesEmptyAndUnsendableTokensWithoutShowingThem) {
  TempDir dir;
  const std::string p = (dir.path() / "token").string();
  const struct {
    std::string_view content;
    std::string message;
  } cases[] = {
      {"", "token file " + p + " is empty"},
      {"\n", "token file " + p + " is empty"},
      {"\r\n", "token file " + p + " is empty"},
      {"hidden\n\n", "token file " + p + ": byte 7 of the token is not printable ASCII (0x20..0x7e), so the token "
                                         "cannot travel as gRPC metadata"},
      {"hidden\r", "token file " + p + ": byte 7 of the token is not printable ASCII (0x20..0x7e), so the token "
                                       "cannot travel as gRPC metadata"},
      {"hid\tden", "token file " + p + ": byte 4 of the token is not printable ASCII (0x20..0x7e), so the token "
                                       "cannot travel as gRPC metadata"},
      {"hidd\xc3\xa9n", "token file " + p + ": byte 5 of the token is not printable ASCII (0x20..0x7e), so the "
                                            "token cannot travel as gRPC metadata"},
  };
  for (const auto& c : cases) {
    const auto token = load_token_file(dir.write("token", c.content));
    ASSERT_FALSE(token) << c.message;
    EXPECT_EQ(token.error().message, c.message);
    // The refused tokens that are not empty all start with "hid", so finding it would mean the
    // message leaks part of the token.
    EXPECT_EQ(token.error().message.find("hid"), std::string::npos);
  }
  const auto missing = load_token_file(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot open token file " + (dir.path() / "absent").string() + ": No such file or directory");
}

// A token file is accepted exactly when the client's token interceptor would
// send the token, so a server never starts with a token no client can send.
TEST(TokenFileTest, AcceptsExactlyWhatTheInterceptorSends) {
  TempDir dir;
  for (int b = 0; b < 256; ++b) {
    if (b == '\n') continue;  // a trailing newline is dropped, a middle one is covered above
    // The byte under test sits between two letters, so dropping a line ending cannot remove it and
    // a carriage return is judged like any other byte.
    std::string token = "a";
    token.push_back(static_cast<char>(b));
    token += "z";
    // A context serves one call and keeps the metadata added to it, so each byte gets a fresh one.
    grpc::ClientContext context;
    // The token is a std::string with its own length, so byte 0 is tested too and does not cut it
    // short.
    const bool sent = protocol::TokenInterceptor(token).call(context).ok();
    const auto loaded = load_token_file(dir.write("token", token));
    EXPECT_EQ(loaded.has_value(), sent) << "byte " << b;
  }
}

TEST(ProtectionFileTest, ReadsTheFileAndNamesItInErrors) {
  TempDir dir;
  const auto good = load_protection_config(dir.write("classes", "101 :class/b key=b\n100 :class/a key=a\n"));
  ASSERT_TRUE(good) << good.error().message;
  ASSERT_EQ(good->classes.size(), 2u);
  // The file lists 101 before 100, yet 100 comes first: the classes are ordered by id, not by
  // line.
  EXPECT_EQ(good->classes[0].cls.id, core::EntityId(100));
  EXPECT_EQ(good->classes[1].ident, core::Keyword("class", "b"));

  // The two lines differ in name and key but share an id, which is enough to refuse the file. The
  // error names both lines, counted from 1.
  const fs::path bad = dir.write("bad", "100 :class/a key=a\n100 :class/b key=b\n");
  const auto refused = load_protection_config(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, bad.string() + ": line 2: class id 100 is already used on line 1");

  const auto missing = load_protection_config(dir.path() / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot read protection classes file " + (dir.path() / "absent").string() +
                                         ": No such file or directory");
  // Unlike the key file loader, which words this case itself, the error here ends with the
  // system's own text.
  const auto directory = load_protection_config(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message,
            "cannot read protection classes file " + dir.path().string() + ": Is a directory");
}

}  // namespace
}  // namespace zetrel::transactor
