// The reply writer that the handler fills in.
#include <algorithm>

#include "server/protocol/ascii.hpp"
#include "server/protocol/handler_contract.hpp"

namespace server::protocol {
namespace {

bool sameName(std::string_view a, std::string_view b) {
  return equalsIgnoreCase(a, b);
}

}  // namespace

void Reply::setHeader(std::string_view name, std::string_view value) {
  if (statusWritten()) return;
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    if (sameName(fields_[i].name, name)) {
      // The field keeps its position and the spelling of its first name; only the value changes.
      fields_[i].value.assign(value);
      return;
    }
  }
  if (fieldCount_ == kMaxFields) return;
  // This slot may still hold text from a removed field or an earlier reply, so both strings are
  // assigned.
  Field& field = fields_[fieldCount_++];
  field.name.assign(name);
  field.value.assign(value);
}

void Reply::removeHeader(std::string_view name) {
  if (statusWritten()) return;
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    if (sameName(fields_[i].name, name)) {
      // Keep the strings' storage by rotating the removed field to the end.
      std::rotate(fields_.begin() + static_cast<std::ptrdiff_t>(i),
                  fields_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                  fields_.begin() + static_cast<std::ptrdiff_t>(fieldCount_));
      // With A, B, C and B removed, the order is now A, C, B and the count 2: B's strings wait for
      // the next new field.
      --fieldCount_;
      return;
    }
  }
}

bool Reply::hasHeader(std::string_view name) const {
  for (std::size_t i = 0; i < fieldCount_; ++i) {
    if (sameName(fields_[i].name, name)) return true;
  }
  return false;
}

void Reply::writeStatus(int code, std::string_view text) {
  if (statusWritten()) return;
  // A nonzero code is what marks the status as written and freezes the fields.
  code_ = code;
  statusText_.assign(text);
}

void Reply::writeBody(std::string_view bytes) {
  // Even an empty body write fixes the status, so fields must be set before it.
  if (!statusWritten()) writeStatus(200, "OK");
  body_.append(bytes);
}

void Reply::clear() {
  // Old field strings stay in place, hidden by the zero count.
  fieldCount_ = 0;
  code_ = 0;
  statusText_.clear();
  body_.clear();
}

}  // namespace server::protocol
