// The request-head parser: a pure, incremental function over the bytes of one connection.
//
// The parser never allocates, reads no clock and does no I/O. The caller keeps the bytes of the
// head being read contiguous, calls parseRequestHead after every read with all of them, and
// keeps the HeadScan between calls so that lines already examined are not examined again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/protocol/handler_contract.hpp"

namespace server::protocol {

// The head size limit: bytes read for one request head.
inline constexpr std::size_t kHeadSizeLimit = 16384 + 4096;

// Why the service refuses a request head; each kind has its own raw reply.
enum class Refusal : std::uint8_t {
  none,
  // A malformed request line, target or header line, two Host fields, or a bad Content-Length:
  // the plain 400 reply.
  badRequest,
  // Version 1.1 or higher without a Host field (CONNECT and the HTTP/2 preface excepted).
  missingHost,
  // A single Host field whose value holds a byte outside the host set.
  malformedHost,
  // A header field name with a space in it.
  invalidHeaderName,
  // A major version other than 1, and 2.0 other than for "PRI *".
  unsupportedVersion,
  // In version 1.1 and higher, Transfer-Encoding other than one field "chunked".
  unsupportedTransferEncoding,
  // No complete head within kHeadSizeLimit bytes.
  headTooLarge,
};

enum class BodyFraming : std::uint8_t { none, contentLength, chunked };

// A complete, accepted request head. Views point into the bytes given to the parser.
struct RequestHead {
  std::string_view method;
  RequestTarget target;
  std::uint8_t versionMajor = 1;
  std::uint8_t versionMinor = 1;
  // The host and port of an absolute-form or CONNECT target, user part removed, escapes still
  // in place; authorityEscaped tells whether it holds any.
  std::string_view authority;
  bool authorityEscaped = false;
  // The single Host field, without the blanks around it.
  bool hasHost = false;
  std::string_view hostField;
  BodyFraming body = BodyFraming::none;
  std::uint64_t contentLength = 0;
  // Tokens of the Connection fields; a close is also set for a chunked request that declares a
  // Content-Length as well.
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  // The first Expect field; hasExpect is false when absent.
  bool hasExpect = false;
  std::string_view expect;
  // "PRI * HTTP/2.0" without header lines.
  bool http2Preface = false;

  bool atLeast11() const { return versionMajor > 1 || (versionMajor == 1 && versionMinor >= 1); }
};

// Part of a head, as offsets from its first byte: the caller may move the bytes between calls.
struct HeadSpan {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
};

// Where an unfinished head stands, and what its lines examined so far told; offsets are relative
// to the head's first byte (a head is far below 4 GiB). Each line is examined once: the head's
// end only weighs what was kept here.
struct HeadScan {
  std::uint32_t nextLine = 0;  // first line not yet examined
  std::uint32_t lines = 0;     // lines examined so far

  // The request line, once accepted.
  HeadSpan method;
  HeadSpan rawPath;
  HeadSpan query;
  HeadSpan authority;
  TargetForm form = TargetForm::origin;
  bool authorityEscaped = false;
  std::uint8_t versionMajor = 1;
  std::uint8_t versionMinor = 1;

  // The header lines: the refusals they call for wait for the head's end, where the first in
  // the order of the checks decides. A field whose name holds a space counts for none of these.
  std::uint8_t hostFields = 0;         // counted up to 2
  std::uint8_t transferEncodings = 0;  // counted up to 2
  bool lastCodingChunked = false;
  bool spaceInName = false;
  bool lengthConflict = false;
  bool hasExpect = false;
  bool connectionClose = false;
  bool connectionKeepAlive = false;
  HeadSpan host;           // the first Host value
  HeadSpan expect;         // the first Expect value
  HeadSpan contentLength;  // the first non-empty Content-Length value; empty when none
};

enum class HeadStatus : std::uint8_t { incomplete, complete, refused };

struct HeadResult {
  HeadStatus status = HeadStatus::incomplete;
  Refusal refusal = Refusal::none;
  // For a complete head: its length in bytes, the empty line included.
  std::size_t length = 0;
};

// Examines the bytes of one request head as far as they go. Lines end in LF, optionally preceded
// by CR. A complete head fills `head`, whose views point into `bytes`. There is no line folding:
// a header line that begins with a blank is a field whose name holds that blank. Bytes after the
// head are not looked at.
HeadResult parseRequestHead(std::string_view bytes, HeadScan& scan, RequestHead& head,
                            std::size_t limit = kHeadSizeLimit);

// The parts of the request line, for tests and for the parser itself.
struct ParsedTarget {
  RequestTarget target;
  std::string_view authority;
  bool authorityEscaped = false;
};
// Checks a request target for the given method; false refuses it.
bool parseRequestTarget(std::string_view method, std::string_view raw, ParsedTarget& out);

// Decodes the %-escapes of an authority accepted by parseRequestTarget into out (which must hold
// authority.size() bytes); returns the decoded length.
std::size_t decodeAuthority(std::string_view authority, char* out);

// True when the comma-separated list holds the token, compared without regard to case.
bool listHasToken(std::string_view list, std::string_view lowerCaseToken);

}  // namespace server::protocol
