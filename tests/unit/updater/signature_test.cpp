/*
 * Exercises verify_signature and check_signed_version on minisign-format signatures. Signatures
 * come from the Keypair helper, which writes minisign files with libsodium, and also, when the
 * minisign command is installed, from that command. Both the prehashed "ED" and legacy "Ed"
 * algorithms are checked. The tests cover tampered data, a forged trusted comment, key-id
 * mismatches, malformed base64 or non-UTF-8 input, files with the wrong lines, and the signed
 * version compared with the announced one.
 */
#include <gtest/gtest.h>

#include "plugins/updater/updater.hpp"
#include "support/files.hpp"
#include "support/minisign.hpp"

namespace {

using namespace kavuno::plugins::updater;
using namespace kavuno::testing;
using Kind = UpdateError::Kind;

// The archive holds bytes outside ASCII, so the signature is checked over raw bytes, not text.
const std::string kArchive = "an update archive \x01\x02\xff the bytes do not matter";

// The defaults announce "0.2.0" and don't require a signed version, so version checks only bite
// where a test passes other values.
std::expected<void, UpdateError> verify(std::string_view data, const std::string& sig,
                                        const std::string& pubkey,
                                        std::string_view version = "0.2.0", bool require = false) {
  return verify_signature(bytes_of(data), sig, pubkey, version, require);
}

// Reducing a result to "ok" or its message lets EXPECT_EQ print the actual error when a check
// fails.
std::string text_of(const std::expected<void, UpdateError>& r) {
  return r ? std::string("ok") : r.error().text();
}

TEST(Signature, BothAlgorithmsVerifyAndTamperingFails) {
  Keypair key;
  Keypair other;
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "ED" : "Ed");
    std::string trusted = "timestamp:1700000000\tfile:a.tar.gz\tversion:0.2.0";
    std::string sig = key.signature(kArchive, trusted, prehashed);
    EXPECT_EQ(text_of(verify(kArchive, sig, key.pubkey())), "ok");

    std::string tampered = kArchive;
    // Flipping one bit of the fourth byte must break the signature; dropping the first byte must
    // break it as well.
    tampered[3] ^= 1;
    EXPECT_EQ(text_of(verify(tampered, sig, key.pubkey())), kVerificationFailed);
    EXPECT_EQ(text_of(verify(kArchive.substr(1), sig, key.pubkey())), kVerificationFailed);

    // The trusted comment is bound by the global signature.
    std::string file = key.signature_file(kArchive, trusted, prehashed);
    std::string forged = file;
    // "version:0.2.0" is 13 characters, replaced by the same length. The announced version is
    // 0.2.1 to match, so the version check passes, and only the global signature over signature
    // plus trusted comment can catch the forgery.
    forged.replace(forged.find("version:0.2.0"), 13, "version:0.2.1");
    EXPECT_EQ(text_of(verify(kArchive, b64(forged), key.pubkey(), "0.2.1")), kVerificationFailed);

    // Another key: its id differs.
    EXPECT_EQ(text_of(verify(kArchive, sig, other.pubkey())), kKeyMismatch);

    // Another key under the same id: the Ed25519 check catches it.
    Keypair impostor;
    // Copying the id gets the impostor past the id check, so the failure must come from the
    // signature itself.
    impostor.key_id = key.key_id;
    EXPECT_EQ(
        text_of(verify(kArchive, impostor.signature(kArchive, trusted, prehashed), key.pubkey())),
        kVerificationFailed);
  }
}

TEST(Signature, EmptyArchiveAndCrlfFiles) {
  Keypair key;
  // A zero-length archive still signs and verifies.
  EXPECT_EQ(text_of(verify("", key.signature("", "t"), key.pubkey())), "ok");
  std::string file = key.signature_file(kArchive, "t");
  std::string crlf;
  // Each "\n" becomes "\r\n"; verification must still succeed with CRLF line endings.
  for (char c : file) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(text_of(verify(kArchive, b64(crlf), key.pubkey())), "ok");
}

TEST(Signature, MalformedFiles) {
  Keypair key;
  std::string good_file = key.signature_file(kArchive, "t");
  // line(n) returns the n-th line, counted from zero, without its newline: 0 is the untrusted
  // comment, 1 the signature, 2 the trusted comment, 3 the global signature.
  auto line = [&](int n) {
    std::string_view rest = good_file;
    for (int i = 0; i < n; ++i) rest.remove_prefix(rest.find('\n') + 1);
    return std::string(rest.substr(0, rest.find('\n')));
  };
  std::string sig_line = line(1);
  // 74 bytes: 2 algorithm bytes, the 8-byte key id and the 64-byte Ed25519 signature, the layout
  // Keypair::signature_file writes.
  std::string raw_sig(74, '\0');
  {
    std::size_t len = 0;
    sodium_base642bin(reinterpret_cast<unsigned char*>(raw_sig.data()), raw_sig.size(),
                      sig_line.data(), sig_line.size(), nullptr, &len, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
  }
  // Rebuilds a four-line file around a replaced signature line, keeping the real trusted comment
  // and global signature.
  auto with_sig_line = [&](const std::string& l) {
    return b64("untrusted comment: x\n" + l + "\n" + line(2) + "\n" + line(3) + "\n");
  };
  std::string bad_alg = raw_sig;
  bad_alg[0] = 'X';

  struct Case {
    const char* name;
    std::string signature;
    std::string pubkey;
    Kind kind;
    std::string text;  // empty: only the kind is checked
  };
  const std::string non_utf8 = b64("\xff\xfe\xfd");
  // Dropping the last character of padded base64 is a Base64 error, so padding is required. A
  // 73-byte signature, a file missing its global signature line, a trusted comment without its
  // prefix, and a one-line public key are all kInvalidEncoding.
  const Case cases[] = {
      {"signature not base64", "not*base64", key.pubkey(), Kind::Base64, ""},
      {"signature without padding", b64(good_file).substr(0, b64(good_file).size() - 1),
       key.pubkey(), Kind::Base64, ""},
      {"public key not base64", b64(good_file), "@@@@", Kind::Base64, ""},
      {"signature not UTF-8", non_utf8, key.pubkey(), Kind::NotText, ""},
      {"public key not UTF-8", b64(good_file), non_utf8, Kind::NotText, ""},
      {"three lines", b64("untrusted comment: x\n" + sig_line + "\ntrusted comment: t\n"),
       key.pubkey(), Kind::Signature, std::string(kInvalidEncoding)},
      {"no trusted comment prefix",
       b64("untrusted comment: x\n" + sig_line + "\ncomment: t\n" + line(3) + "\n"), key.pubkey(),
       Kind::Signature, std::string(kInvalidEncoding)},
      {"short signature", with_sig_line(b64(raw_sig.substr(0, 73))), key.pubkey(), Kind::Signature,
       std::string(kInvalidEncoding)},
      {"signature line not base64", with_sig_line("!!!!"), key.pubkey(), Kind::Signature,
       std::string(kInvalidEncoding)},
      {"unknown algorithm", with_sig_line(b64(bad_alg)), key.pubkey(), Kind::Signature,
       std::string(kUnsupportedAlgorithm)},
      {"public key of one line", b64(good_file), b64("untrusted comment: k\n"), Kind::Signature,
       std::string(kInvalidEncoding)},
      {"public key algorithm", b64(good_file),
       b64("untrusted comment: k\n" + b64("Xd" + key.key_id + std::string(32, '\0')) + "\n"),
       Kind::Signature, std::string(kUnsupportedAlgorithm)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify(kArchive, c.signature, c.pubkey);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    // A NotText error must quote the base64 input it could not read as text.
    if (c.kind == Kind::NotText) {
      EXPECT_NE(r.error().text().find(non_utf8), std::string::npos);
    }
  }
}

// libsodium 1.0.18 decodes every byte from 0x80 up as "/": text that differs from what was
// signed must not verify, and such a key is not base64.
TEST(Signature, BytesOutsideTheBase64AlphabetAreRefused) {
  Keypair key;
  // A signature whose text holds a "/" (base64 of ASCII text has one only where a "?" falls on
  // the third byte of a group), and one whose base64 lines hold "//".
  std::string sig;
  std::string file;
  // Putting zero to two characters before the "?" moves it through each of the three positions in
  // a base64 group, so one of these signatures holds a "/".
  for (int i = 0; i < 3 && sig.empty(); ++i) {
    std::string s = key.signature(kArchive, std::string(i, 'x') + "?");
    if (s.find('/') != std::string::npos) sig = s;
  }
  // The signature lines hold random-looking base64, so varying the trusted comment eventually
  // yields a file containing "//"; 10,000 tries bound the search.
  for (int i = 0; i < 10'000 && file.empty(); ++i) {
    std::string f = key.signature_file(kArchive, "n" + std::to_string(i));
    if (f.find("//") != std::string::npos) file = f;
  }
  ASSERT_FALSE(sig.empty());
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(text_of(verify(kArchive, sig, key.pubkey())), "ok");
  ASSERT_EQ(text_of(verify(kArchive, b64(file), key.pubkey())), "ok");

  std::size_t slash = sig.find('/');
  std::string outer = sig;
  // Swapping the "/" for byte 0xff must be refused with its offset instead of being read as "/"
  // and then verifying.
  outer[slash] = '\xff';
  auto r = verify(kArchive, outer, key.pubkey());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Base64);
  EXPECT_EQ(r.error().text(), "Invalid symbol 255, offset " + std::to_string(slash) + ".");

  // Inside the file the text must stay UTF-8 to get past that check: "¿" is two such bytes.
  std::string inner = file;
  // The two bytes are valid UTF-8, so the file passes the text check and the inner base64 decoder
  // must refuse them itself.
  inner.replace(inner.find("//"), 2, "\xc2\xbf");
  EXPECT_EQ(text_of(verify(kArchive, b64(inner), key.pubkey())), kInvalidEncoding);

  // A key made only of 0xff bytes fails at offset 0 instead of decoding as a run of "/".
  auto bad_key = verify(kArchive, sig, std::string(152, '\xff'));
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().kind, Kind::Base64);
  EXPECT_EQ(bad_key.error().text(), "Invalid symbol 255, offset 0.");
}

TEST(SignedVersion, TrustedCommentAgainstAnnouncedVersion) {
  struct Case {
    const char* comment;
    const char* announced;
    bool require;
    const char* result;  // "ok", "missing", or the signed text that differs
  };
  // The "version:" key is case-sensitive, and the first version field wins. Where both sides parse
  // as versions, leading v's don't matter but prerelease and build parts do. Other text is
  // compared exactly, so "vnightly" differs from "nightly". An empty value differs rather than
  // counting as missing.
  const Case cases[] = {
      {"timestamp:1\tfile:a.tar.gz", "0.2.0", false, "ok"},
      {"timestamp:1\tfile:a.tar.gz", "0.2.0", true, "missing"},
      {"Version:0.2.0", "0.2.0", true, "missing"},
      {"version:0.2.0", "0.2.0", true, "ok"},
      {"version:v0.2.0", "0.2.0", false, "ok"},
      {"version:vv0.2.0", "v0.2.0", false, "ok"},
      {"a\tversion:0.2.0\tversion:0.9.9", "0.2.0", false, "ok"},
      {"version:0.2.0", "0.2.1", false, "0.2.0"},
      {"version:0.2.0+1", "0.2.0", false, "0.2.0+1"},
      {"version:0.2.0-rc.1", "0.2.0", false, "0.2.0-rc.1"},
      {"version:nightly", "nightly", false, "ok"},
      {"version:vnightly", "nightly", false, "vnightly"},
      {"version:", "0.2.0", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    auto r = check_signed_version(c.comment, c.announced, c.require);
    std::string want = c.result;
    if (want == "ok") {
      EXPECT_TRUE(r) << r.error().text();
    } else if (want == "missing") {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::SignedVersionMissing);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, Kind::SignedVersionDiffers);
      // detail carries the signed value and detail2 the announced one, in that order.
      EXPECT_EQ(r.error().detail, c.result);
      EXPECT_EQ(r.error().detail2, c.announced);
    }
  }
}

// Signatures by the minisign command, an independent implementation.
class MinisignCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped, not failed, where the minisign command is absent. -W makes a key
    // without a password so signing needs no input.
    if (run("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    ASSERT_EQ(run("minisign -G -W -p " + (dir.path() / "k.pub").string() + " -s " +
                  (dir.path() / "k.key").string() + " >/dev/null 2>&1"),
              0);
    write_file(dir.path() / "a.tar.gz", kArchive);
  }
  // The single quotes keep the shell from splitting the tab-separated trusted comment. -l asks for
  // the legacy algorithm. The file comes back as base64, the form verify takes.
  std::string sign(const std::string& trusted, bool legacy) {
    auto sig = dir.path() / "a.tar.gz.minisig";
    std::string cmd = "minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
                      (dir.path() / "k.key").string() + " -m " +
                      (dir.path() / "a.tar.gz").string() + " -x " + sig.string() + " -t '" +
                      trusted + "' >/dev/null 2>&1";
    EXPECT_EQ(run(cmd), 0);
    return b64(read_file(sig));
  }
  std::string pubkey() { return b64(read_file(dir.path() / "k.pub")); }
  TempDir dir;
};

TEST_F(MinisignCli, PrehashedAndLegacyVerify) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = sign("timestamp:1\tfile:a.tar.gz\tversion:0.2.0", legacy);
    EXPECT_EQ(text_of(verify(kArchive, sig, pubkey(), "0.2.0", true)), "ok");
    EXPECT_EQ(text_of(verify(kArchive + "x", sig, pubkey())), kVerificationFailed);
    // The signature itself is valid here, yet a signed version that differs fails even though
    // require is false.
    EXPECT_EQ(text_of(verify(kArchive, sig, pubkey(), "0.2.1")),
              UpdateError::make(Kind::SignedVersionDiffers, "0.2.0", "0.2.1").text());
    Keypair other;
    EXPECT_EQ(text_of(verify(kArchive, sig, other.pubkey())), kKeyMismatch);
  }
}

TEST_F(MinisignCli, TrustedCommentWithoutVersion) {
  std::string sig = sign("timestamp:1\tfile:a.tar.gz", false);
  EXPECT_EQ(text_of(verify(kArchive, sig, pubkey(), "0.2.0", false)), "ok");
  EXPECT_EQ(text_of(verify(kArchive, sig, pubkey(), "0.2.0", true)),
            UpdateError::make(Kind::SignedVersionMissing).text());
}

// A minisign command verifies what the test's own signer made, so both agree on the format.
TEST_F(MinisignCli, AcceptsTheTestSigner) {
  Keypair key;
  // The Keypair files default to the prehashed algorithm, so this checks that format against
  // minisign's own verifier.
  write_file(dir.path() / "t.pub", key.public_file());
  write_file(dir.path() / "t.minisig", key.signature_file(kArchive, "version:0.2.0"));
  EXPECT_EQ(run("minisign -V -q -p " + (dir.path() / "t.pub").string() + " -x " +
                (dir.path() / "t.minisig").string() + " -m " + (dir.path() / "a.tar.gz").string()),
            0);
}

}  // namespace
