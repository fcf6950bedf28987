// The update service's error value, shared with the privileged install helper.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace kavuno::plugins::updater {

// The single error value of every update-service operation.
struct UpdateError {
  enum class Kind {
    NoEndpoints,           // "Updater does not have any endpoints set."
    Io,                    // detail: the OS error text, or a fixed install text
    ManifestDecoding,      // detail: the decoder's text
    NoRelease,             // "Could not fetch a valid release JSON from the remote"
    NoInstallTarget,       // "Failed to determine updater package extract path."
    UrlSyntax,             // detail: the URL parser's text
    Http,                  // detail: the HTTP client's text
    PlatformNotFound,      // detail: the configured platform key
    NoPlatformKey,         // detail: the keys tried, in list notation: ["a", "b"]
    DownloadStatus,        // detail: "404 Not Found"
    Base64,                // detail: the base64 decoder's text
    NotText,               // detail: the base64 text whose bytes are not UTF-8
    Signature,             // detail: one of the minisign texts
    SignedVersionDiffers,  // detail: signed text; detail2: announced version text
    SignedVersionMissing,
    StagingVolume,     // "temp directory is not on the same mount point as the app"
    PreviousAppLeft,   // detail: the path where the previous app now lies
    InsecureEndpoint,  // "The configured updater endpoint must use a secure protocol like `https`."
    InvalidSettings,   // detail: why the plug-in settings did not decode
  };

  Kind kind;
  std::string detail;
  std::string detail2;

  // The displayed text.
  std::string text() const;

  static UpdateError make(Kind kind, std::string detail = {}, std::string detail2 = {}) {
    return UpdateError{kind, std::move(detail), std::move(detail2)};
  }
};

// Signature texts (kind Signature).
inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kKeyMismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

}  // namespace kavuno::plugins::updater
