// The message format and the mail directory form of Mailer.

#include "server/mail/mailer.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "server/mail/message.h"
#include "testing/files.h"

namespace qp {
namespace {

using testing::TempDir;

// The file names in dir, sorted.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::chrono::system_clock::time_point at(std::time_t secs) { return std::chrono::system_clock::from_time_t(secs); }

TEST(MailMessage, HeadersAndPlainBody) {
  auto text = formatMailMessage({"ann@example.com", "Your sign-in code", "Code: 123456\n.\nbye"}, "qp@example.org",
                                at(1797448767), "abc@example.org");
  ASSERT_TRUE(text.ok()) << text.err().message();
  EXPECT_EQ(text.value(),
            "Date: Wed, 16 Dec 2026 19:19:27 +0000\r\n"
            "From: qp@example.org\r\n"
            "To: ann@example.com\r\n"
            "Subject: Your sign-in code\r\n"
            "Message-ID: <abc@example.org>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "Code: 123456\r\n"
            ".\r\n"
            "bye\r\n");
}

// The body's part of the message (after the blank line) and its transfer
// encoding, for each kind of text.
TEST(MailMessage, BodyEncoding) {
  struct Case {
    const char* name;
    std::string text;
    std::string encoding;
    std::string body;
    bool prefixOnly = false;  // body is only the start; every line must fit 76
  } cases[] = {
      {"line ends become CRLF", "a\nb\r\nc\rd", "7bit", "a\r\nb\r\nc\r\nd\r\n"},
      {"blank lines stay", "a\n\n\nb\n", "7bit", "a\r\n\r\n\r\nb\r\n"},
      {"empty text", "", "7bit", ""},
      {"UTF-8 goes quoted-printable", "caf\xc3\xa9 = ok", "quoted-printable", "caf=C3=A9 =3D ok\r\n"},
      {"trailing space is encoded", "\xc3\xa9 \nx\t", "quoted-printable", "=C3=A9=20\r\nx=09\r\n"},
      {"long lines get soft breaks", std::string(100, 'x') + "\xc3\xa9", "quoted-printable",
       std::string(75, 'x') + "=\r\n" + std::string(25, 'x') + "=C3=A9\r\n"},
      {"a line over 998 bytes is not sent as is", std::string(999, 'y'), "quoted-printable",
       std::string(75, 'y') + "=\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = formatMailMessage({"a@b.c", "s", c.text}, "q@b.c", at(0), "id@b.c");
    ASSERT_TRUE(text.ok()) << text.err().message();
    const std::string& m = text.value();
    EXPECT_NE(m.find("Content-Transfer-Encoding: " + c.encoding + "\r\n"), std::string::npos) << m;
    std::string body = m.substr(m.find("\r\n\r\n") + 4);
    if (c.prefixOnly) {
      EXPECT_EQ(body.substr(0, c.body.size()), c.body);
      for (const std::string& line : splitString(body, '\n')) EXPECT_LE(line.size(), 77u);  // with its \r
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
}

TEST(MailMessage, SubjectEncoding) {
  auto text = formatMailMessage({"a@b.c", "Caf\xc3\xa9 code", "x"}, "q@b.c", at(0), "id@b.c");
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text.value().find("Subject: =?UTF-8?B?Q2Fmw6kgY29kZQ==?=\r\n"), std::string::npos) << text.value();

  // A long one is split between whole characters into folded words.
  std::string longSubject;
  for (int i = 0; i < 40; i++) longSubject += "\xc3\xa9";
  text = formatMailMessage({"a@b.c", longSubject, "x"}, "q@b.c", at(0), "id@b.c");
  ASSERT_TRUE(text.ok());
  std::string expectWord = "=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?=";
  EXPECT_NE(text.value().find("Subject: " + expectWord + "\r\n =?UTF-8?B?"), std::string::npos) << text.value();
}

TEST(MailMessage, RefusesWhatWouldInjectHeaders) {
  struct Case {
    MailMessage msg;
    std::string from;
    std::string error;
  } cases[] = {
      {{"a@b.c\r\nBcc: x@y.z", "s", "t"}, "q@b.c", "invalid recipient address \"a@b.c\\r\\nBcc: x@y.z\""},
      {{"a@b.c", "s", "t"}, "q@b.c>", "invalid sender address \"q@b.c>\""},
      {{"a@b.c", "s\r\nBcc: x@y.z", "t"}, "q@b.c", "the mail subject has a control character"},
      {{"a@b.c", "s\tt", "t"}, "q@b.c", "the mail subject has a control character"},
  };
  for (const Case& c : cases) {
    auto text = formatMailMessage(c.msg, c.from, at(0), "id@b.c");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.err().message(), c.error);
  }
}

TEST(MailDir, WritesOneFilePerMessageInTimeOrder) {
  TempDir tmp;
  std::string dir = tmp / "data/mail";
  auto mailer = newMailDirMailer(dir, "quillpost@example.org");
  ASSERT_TRUE(mailer.ok()) << mailer.err().message();
  EXPECT_EQ(mailer.value()->describe(), "mail directory " + dir);
  EXPECT_EQ(testing::fileMode(tmp / "data"), 0700u);
  EXPECT_EQ(testing::fileMode(dir), 0700u);

  for (int i = 0; i < 5; i++) {
    Error err = mailer.value()->send({"ann@example.com", "code " + std::to_string(i), "Your code is 00000" + std::to_string(i)});
    ASSERT_FALSE(err) << err.message();
  }
  std::vector<std::string> names = listDir(dir);
  ASSERT_EQ(names.size(), 5u);  // no temporary file stays behind
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& n = names[i];
    EXPECT_EQ(n.substr(n.size() - 4), ".eml");
    EXPECT_EQ(n[8], 'T') << n;
    EXPECT_EQ(testing::fileMode(dir + "/" + n), 0600u);
    std::string text = testing::readFile(dir + "/" + n);
    EXPECT_NE(text.find("\r\nSubject: code " + std::to_string(i) + "\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nFrom: quillpost@example.org\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nTo: ann@example.com\r\n"), std::string::npos);
    EXPECT_NE(text.find("@example.org>\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\r\nYour code is 00000" + std::to_string(i) + "\r\n"), std::string::npos);
  }
}

TEST(MailDir, Errors) {
  TempDir tmp;
  testing::writeFile(tmp / "file", "x");
  struct Case {
    std::string dir, from, error;
  } cases[] = {
      {tmp / "m", "not an address", "invalid sender address \"not an address\""},
      {tmp / "file", "q@b.c", "mail directory " + (tmp / "file") + " is not a directory"},
      {tmp / "file/m", "q@b.c", "mkdir " + (tmp / "file") + ": not a directory"},
  };
  for (const Case& c : cases) {
    auto mailer = newMailDirMailer(c.dir, c.from);
    ASSERT_FALSE(mailer.ok()) << c.dir;
    EXPECT_EQ(mailer.err().message(), c.error);
  }

  auto mailer = newMailDirMailer(tmp / "m", "q@b.c");
  ASSERT_TRUE(mailer.ok());
  Error err = mailer.value()->send({"bad", "s", "t"});
  EXPECT_EQ(err.message(), "writing mail: invalid recipient address \"bad\"");
  EXPECT_TRUE(listDir(tmp / "m").empty());
}

}  // namespace
}  // namespace qp
