// XHTTP: a byte stream carried as ordinary HTTP requests, over HTTP/2 (one shared connection,
// reused under the "xmux" limits) or HTTP/1.1 (a connection per request).
//
//   stream-one   one POST whose request body is the upload and whose response body the
//                download;
//   stream-up    a GET "<path><session>" for the download and one streaming POST to the same
//                address for the upload;
//   packet-up    the same GET, and the upload cut into POSTs "<path><session>/<seq>" of at most
//                "scMaxEachPostBytes" each, at least "scMinPostsIntervalMs" apart.
//
// Every request carries a Referer whose "x_padding" query holds "xPaddingBytes" of 'X' (the
// server checks its length). "auto" is packet-up, or stream-one under REALITY (stream-up when
// the download goes elsewhere), as the reference client decides.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/config/config.h"

namespace borvanek::engine::transport::xhttp {

using Bytes = std::vector<std::uint8_t>;

// Reads an HTTP/1.1 response: its head, then its body (chunked, with a length, or up to the
// end of the connection). Fed in pieces of any size; errors are final.
class ResponseParser {
 public:
  // Takes bytes up to the end of this response (the rest belongs to the next one) and appends
  // body bytes to body. Returns how many bytes of in were taken.
  base::Result<size_t> Feed(std::span<const std::uint8_t> in, Bytes& body);
  // The connection ended here: fails when the response was cut short.
  base::Status Finish() const;
  bool HeadDone() const { return state_ != State::kHead; }
  bool Done() const { return state_ == State::kDone; }
  int Status() const { return status_; }

 private:
  enum class State { kHead, kLength, kChunkSize, kChunkData, kChunkEnd, kTrailer, kToEnd, kDone };
  base::Status head();

  State state_ = State::kHead;
  std::string line_;  // the head, or the current chunk-size / trailer line
  int status_ = 0;
  std::uint64_t left_ = 0;  // body or chunk bytes still to come
};

enum class HttpVersion { k11, k2, k3 };

// The HTTP version the reference client uses for these layers.
HttpVersion Version(const config::StreamSettings& s);

// The mode "auto" stands for.
std::string Mode(const config::StreamSettings& s);

// "path" as requests use it: starts and ends with "/", without its query.
std::string NormalizedPath(const std::string& path);

}  // namespace borvanek::engine::transport::xhttp
