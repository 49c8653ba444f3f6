// The contract between the HTTP service and the one handler it serves: what a handler sees of a
// request and of its connection, and how it writes its reply. Nothing here knows the event loop,
// so handlers are plain functions that tests call directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "server/protocol/socket_address.hpp"

namespace server::protocol {

// A small keyed value store that lives as long as one connection and is visible to every request
// on it. A key is a type; its entry holds one value of a trivially copyable type, stored inline so
// that a connection's context never allocates. Setting a key again replaces its entry.
class ConnectionContext {
 public:
  static constexpr std::size_t kValueBytes = 40;
  static constexpr std::size_t kValueAlignment = alignof(std::uint64_t);
  // Room for the one entry that the per-connection hook adds: the service keeps none of its own
  // here, and every byte of this is paid by every open connection.
  static constexpr std::size_t kMaxEntries = 1;

  // Returns false when the store is full or the value does not fit inline.
  template <typename Key, typename Value>
  bool set(const Value& value) {
    static_assert(std::is_trivially_copyable_v<Value>, "context values are copied as bytes");
    static_assert(sizeof(Value) <= kValueBytes && alignof(Value) <= kValueAlignment);
    Entry* entry = findEntry(tagOf<Key>());
    if (entry == nullptr) {
      if (count_ == kMaxEntries) return false;
      entry = &entries_[count_++];
      entry->key = tagOf<Key>();
    }
    entry->type = tagOf<Value>();
    std::memcpy(entry->bytes, &value, sizeof(Value));
    return true;
  }

  // The value under Key, or nullptr when there is no entry or it holds a value of another type.
  template <typename Key, typename Value>
  const Value* find() const {
    const Entry* entry = findEntry(tagOf<Key>());
    if (entry == nullptr || entry->type != tagOf<Value>()) return nullptr;
    return std::launder(reinterpret_cast<const Value*>(entry->bytes));
  }

 private:
  using Tag = const void*;
  template <typename T>
  static constexpr char tagStorage = 0;
  template <typename T>
  static Tag tagOf() {
    return &tagStorage<T>;
  }

  struct Entry {
    Tag key = nullptr;
    Tag type = nullptr;
    alignas(kValueAlignment) unsigned char bytes[kValueBytes];
  };

  const Entry* findEntry(Tag key) const {
    for (std::size_t i = 0; i < count_; ++i) {
      if (entries_[i].key == key) return &entries_[i];
    }
    return nullptr;
  }
  Entry* findEntry(Tag key) { return const_cast<Entry*>(std::as_const(*this).findEntry(key)); }

  std::array<Entry, kMaxEntries> entries_{};
  std::uint8_t count_ = 0;
};

// A connection just accepted, as the per-connection hook sees it: what the kernel reported of
// it, read before anything else was done with it.
class AcceptedConnection {
 public:
  explicit AcceptedConnection(std::optional<SocketAddress> localAddress)
      : localAddress_(localAddress) {}
  // The address and port of this end of the connection; nothing when the kernel reports none.
  const std::optional<SocketAddress>& localAddress() const { return localAddress_; }

 private:
  std::optional<SocketAddress> localAddress_;
};

// How the request target was written on the request line.
enum class TargetForm : std::uint8_t {
  origin,    // "/path?query"
  absolute,  // "scheme://authority/path?query"
  asterisk,  // "*"
  opaque,    // "scheme:text" where text does not begin with "/"
  authority  // CONNECT's "host:port", read as if "http://" stood in front of it
};

// The request target as parsed by the service. Views point into the request head.
struct RequestTarget {
  TargetForm form = TargetForm::origin;
  // The path exactly as received, up to the first "?": for the absolute and authority forms the
  // part after the authority (possibly empty), for the opaque form the text after the scheme's
  // colon, for the asterisk form "*".
  std::string_view rawPath;
  // Everything from the first "?" to the end, the "?" included; empty without a "?".
  std::string_view query;
};

// What the handler sees of a request.
struct Request {
  std::string_view method;
  RequestTarget target;
  // The authority of an absolute-form or CONNECT target, else the Host field, else empty.
  std::string_view host;
  // The request's value store: every entry of its connection's context.
  const ConnectionContext& context;
};

// A reply under construction: header fields first, then the status, then the body. Fields set
// after the status never reach the client, as on the wire. The service keeps one Reply per event
// loop and clears it between requests, so its strings keep their capacity and a warm reply
// allocates nothing.
class Reply {
 public:
  static constexpr std::size_t kMaxFields = 8;

  struct Field {
    std::string name;
    std::string value;
  };

  // Sets a field, replacing any earlier value of that name (names compared without regard to
  // case). Ignored once the status is written, and when kMaxFields distinct names are set.
  void setHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  bool hasHeader(std::string_view name) const;

  // Fixes the status; later calls are ignored.
  void writeStatus(int code, std::string_view text);
  // Appends to the body; writes status 200 "OK" first when no status was written.
  void writeBody(std::string_view bytes);

  bool statusWritten() const { return code_ != 0; }
  int code() const { return code_; }
  std::string_view statusText() const { return statusText_; }
  std::string_view body() const { return body_; }
  const Field* fieldsBegin() const { return fields_.data(); }
  const Field* fieldsEnd() const { return fields_.data() + fieldCount_; }

  // Forgets the reply but keeps the storage.
  void clear();

 private:
  std::array<Field, kMaxFields> fields_{};
  std::size_t fieldCount_ = 0;
  int code_ = 0;
  std::string statusText_;
  std::string body_;
};

// The one request handler of the service.
using Handler = std::function<void(Reply&, const Request&)>;

// Called once for every accepted connection, before anything is read from it: returns the
// connection's context, built from the service's base context.
using ConnectionHook =
    std::function<ConnectionContext(ConnectionContext, const AcceptedConnection&)>;

}  // namespace server::protocol
