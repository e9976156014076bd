/*
 * Turns PbLite bytes into tokens and typed values, holding one buffer at a time between pos_ and
 * end_; Available calls Refill when that buffer is used up. Callers classify a token first and
 * pass its kind on, which tells the typed readers what stands at pos_. ScanNumber checks the
 * number grammar and yields a view of the token, which ReadInteger or ConvertFloating then
 * converts. DecodeStringInto handles strings that cannot be handed out in place. Numbers and
 * strings share scratch_, so a view must be used before the next read.
 */
#include "proto/pblite/reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace syncer::pblite {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes that may follow a number.
bool EndsNumber(char c) { return c == '"' || c == ',' || c == ']' || c == '}'; }

// Takes both letter cases; -1 marks any other byte, which DecodeStringInto turns into a failure.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the code unit as UTF-8; surrogates are encoded on their own, never
// paired, as the page's encoder does.
void AppendUtf8(unsigned v, std::string* out) {
  if (v < 0x80) {
    out->push_back(static_cast<char>(v));
  } else if (v < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (v >> 6)));
    out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
  } else {
    // Three bytes suffice for a code unit, at most 0xFFFF: 0x20AC gives E2 82 AC, the top 4 bits
    // and then two groups of 6.
    out->push_back(static_cast<char>(0xE0 | (v >> 12)));
    out->push_back(static_cast<char>(0x80 | ((v >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (v & 0x3F)));
  }
}

// The states of the number grammar: -? (0 | [1-9][0-9]*) (. [0-9]*)? ([eE] [+-]? [0-9]+)?
enum NumberState { kStart, kAfterSign, kLeadingZero, kInteger, kFraction, kExponentMark, kExponentSign, kExponent };

// Feeds one byte; returns the next state, or -1 when the byte does not fit,
// or -2 when it ends the number.
int NextNumberState(int state, char c) {
  // A state tries its own bytes first, then falls through to those it shares with the next case.
  switch (state) {
    case kStart:
      if (c == '-') return kAfterSign;
      [[fallthrough]];
    case kAfterSign:
      if (c == '0') return kLeadingZero;
      if (c >= '1' && c <= '9') return kInteger;
      return -1;
    case kInteger:
      if (IsDigit(c)) return kInteger;
      [[fallthrough]];
    case kLeadingZero:
      if (c == '.') return kFraction;
      [[fallthrough]];
    case kFraction:
      // kLeadingZero also arrives here, so the state test keeps digits from following a leading
      // zero: in 01 the 1 fits nothing and gives -1.
      if (state == kFraction && IsDigit(c)) return kFraction;
      if (c == 'e' || c == 'E') return kExponentMark;
      return EndsNumber(c) ? -2 : -1;
    // An exponent needs a digit, so 1e before a comma fails here, while 1. before a comma is
    // accepted by kFraction.
    case kExponentMark:
      if (c == '+' || c == '-') return kExponentSign;
      [[fallthrough]];
    case kExponentSign:
      return IsDigit(c) ? kExponent : -1;
    case kExponent:
      if (IsDigit(c)) return kExponent;
      return EndsNumber(c) ? -2 : -1;
  }
  return -1;
}

// Where a number token too large or too small for the type lies: the result
// that strtod gives for it, an infinity or a zero of the token's sign. The
// token is known to be non-zero and well formed.
template <typename T>
T OutOfRange(std::string_view token) {
  const bool negative = token.front() == '-';
  // The value is 0.d... times 10 to the power of position + exponent, where d
  // is its first significant digit: it is 1 or more exactly when that power is
  // at least 1.
  long position = 0;
  bool seen_digit = false, in_fraction = false;
  size_t i = negative ? 1 : 0;
  for (; i < token.size() && token[i] != 'e' && token[i] != 'E'; ++i) {
    const char c = token[i];
    if (c == '.') {
      in_fraction = true;
    } else if (!seen_digit && c == '0') {
      if (in_fraction) --position;
    } else {
      seen_digit = true;
      // Zeros after the first significant digit count too: 100 gives position 3.
      if (!in_fraction) ++position;
    }
  }
  long exponent = 0;
  if (i < token.size()) {
    ++i;
    bool exponent_negative = false;
    if (token[i] == '+' || token[i] == '-') exponent_negative = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Digits are dropped once exponent reaches 100000, which keeps it from overflowing.
      // ScanNumber's length cap bounds position by 400, so the outcome is settled by then.
      if (exponent < 100000) exponent = exponent * 10 + (token[i] - '0');
    }
    if (exponent_negative) exponent = -exponent;
  }
  // For 12e400 the sum is 2 + 400, an infinity; for 0.001e-400 it is -2 - 400, a zero.
  const T magnitude = position + exponent >= 1 ? std::numeric_limits<T>::infinity() : T(0);
  return negative ? -magnitude : magnitude;
}

// T follows from the caller's pointer, so a float is converted straight from the decimal digits
// and not rounded a second time from a double.
template <typename T>
bool ConvertFloating(std::string_view token, bool infinity, T* value) {
  if (infinity) {
    *value = std::numeric_limits<T>::infinity();
    return true;
  }
  // from_chars leaves *value unchanged when the result is out of range, so that case must set it
  // separately. ScanNumber has already checked the grammar, so the place where conversion stopped
  // is not examined.
  const auto result = std::from_chars(token.data(), token.data() + token.size(), *value);
  if (result.ec == std::errc::result_out_of_range) {
    *value = OutOfRange<T>(token);
    return true;
  }
  return result.ec == std::errc();
}

}  // namespace

// Call only when pos_ has reached end_: the buffer is replaced, and unread bytes in it would be
// lost. A Reader over memory has no stream and gets false at its end.
bool Reader::Refill() {
  if (in_ == nullptr) return false;
  const void* data;
  int size;
  // A stream may deliver empty buffers before its end; skipping them makes a true result guarantee
  // a byte at pos_.
  do {
    if (!in_->Next(&data, &size)) {
      pos_ = end_ = nullptr;
      in_ = nullptr;  // nothing more to take, nothing to give back
      return false;
    }
  } while (size <= 0);
  pos_ = static_cast<const char*>(data);
  end_ = pos_ + size;
  return true;
}

// Used when the current buffer holds fewer bytes than the word: going byte by byte lets Available
// cross into the next buffer. On a mismatch the bytes already matched stay consumed.
bool Reader::MatchKeywordSlow(const char* word, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (!Available() || *pos_ != word[i]) return false;
    ++pos_;
  }
  return true;
}

bool Reader::ReadToken(bool consume, int* kind) {
  *kind = kTokenEnd;
  // The end of input is a success here, so a caller that needs a token has to test for kTokenEnd,
  // as PeekElement does.
  if (!Available()) return true;
  switch (*pos_) {
    case '[':
      *kind = kTokenOpenBracket;
      break;
    case ']':
      *kind = kTokenCloseBracket;
      break;
    case ',':
      *kind = kTokenComma;
      break;
    case '"':
      *kind = kTokenString;
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
    case 'I':
      *kind = kTokenNumber;
      // Returns before the consume step, because the first byte belongs to the token that
      // ScanNumber reads from pos_.
      return true;
    case 'n':
      *kind = kTokenNull;
      return MatchKeyword("null", 4);
    case 't':
      *kind = kTokenTrue;
      return MatchKeyword("true", 4);
    case 'f':
      *kind = kTokenFalse;
      return MatchKeyword("false", 5);
    default:
      // *kind is still kTokenEnd, so only the false result tells a bad byte from the end of input.
      return false;
  }
  if (consume) ++pos_;
  return true;
}

bool Reader::ScanNumber(std::string_view* token, bool* infinity) {
  *infinity = false;
  if (!Available()) return false;
  if (end_ - pos_ >= 8 && std::memcmp(pos_, "Infinity", 8) == 0) {
    pos_ += 8;
    *infinity = true;
    return true;
  }
  // start marks the part of the token not yet copied from this buffer, p the byte being examined.
  const char* start = pos_;
  const char* p = pos_;
  bool gathered = false;
  int state = kStart;
  for (;;) {
    if (p == end_) {
      // The token goes on in the next buffer: keep what this one holds.
      if (!gathered) scratch_.clear();
      scratch_.append(start, p);
      gathered = true;
      // Marks the buffer as used up, so the destructor gives nothing back if the scan fails on the
      // next line.
      pos_ = p;
      // Testing the length at each crossing keeps an endless digit run from growing scratch_
      // without limit. A number running to the very end of the text fails too, since its
      // terminator is required.
      if (scratch_.size() > kMaxNumberLength || !Refill()) return false;
      start = p = pos_;
    }
    const int next = NextNumberState(state, *p);
    if (next == -1) return false;
    if (next == -2) break;
    state = next;
    ++p;
  }
  pos_ = p;
  if (gathered) {
    // With 12 ending one buffer and 34 plus a comma starting the next, scratch_ goes from 12 to
    // 1234 and pos_ rests on the comma.
    scratch_.append(start, p);
    *token = scratch_;
  } else {
    *token = std::string_view(start, static_cast<size_t>(p - start));
  }
  return token->size() <= kMaxNumberLength;
}

bool Reader::ReadInteger(int kind, bool* negative, uint64_t* magnitude) {
  if (kind != kTokenNumber) return false;
  // Most integers are plain digits followed by a terminator: read them in one
  // pass, and leave everything else to the full scan.
  const char* p = pos_;
  const bool minus = p != end_ && *p == '-';
  if (minus) ++p;
  // More than 20 bytes must remain so that *p is readable even after 20 digits. A leading 0 is
  // left to the full scan, which tells 0 from the malformed 01.
  if (end_ - p > 20 && *p >= '1' && *p <= '9') {
    // A 20th digit may wrap v, but the length test then discards it and ScanNumber starts over
    // from pos_, which has not moved.
    uint64_t v = 0;
    const char* digits = p;
    const char* limit = p + 20;
    while (p != limit && IsDigit(*p)) v = v * 10 + static_cast<uint64_t>(*p++ - '0');
    // 19 digits cannot overflow 64 bits; p is still inside the buffer.
    if (p - digits <= 19 && EndsNumber(*p)) {
      pos_ = p;
      *negative = minus;
      *magnitude = v;
      return true;
    }
  }
  std::string_view token;
  bool infinity;
  if (!ScanNumber(&token, &infinity) || infinity) return false;
  size_t i = 0;
  *negative = token[0] == '-';
  if (*negative) ++i;
  uint64_t v = 0;
  // Stops at the point or exponent, so the rest is dropped without rounding: -0.5 gives magnitude
  // 0 with *negative set.
  for (; i < token.size() && IsDigit(token[i]); ++i) {
    const uint64_t digit = static_cast<uint64_t>(token[i] - '0');
    // Tests before multiplying. With v at 1844674407370955161, a digit 5 passes and gives the
    // 64-bit maximum, while a digit 6 lowers the bound by one and is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *magnitude = v;
  return true;
}

bool Reader::ReadInt32(int kind, int32_t* value) {
  bool negative;
  uint64_t magnitude;
  if (!ReadInteger(kind, &negative, &magnitude)) return false;
  // The negative side reaches one further: 2147483648 is accepted only with a minus sign. Widening
  // to int64_t makes its negation representable.
  if (magnitude > (negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1)) return false;
  *value = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude)) : static_cast<int32_t>(magnitude);
  return true;
}

bool Reader::ReadUInt32(int kind, uint32_t* value) {
  bool negative;
  uint64_t magnitude;
  if (!ReadInteger(kind, &negative, &magnitude)) return false;
  // -0 and -0.7 have magnitude 0 and are read as 0; -1 is refused.
  if ((negative && magnitude != 0) || magnitude > std::numeric_limits<uint32_t>::max()) return false;
  *value = static_cast<uint32_t>(magnitude);
  return true;
}

bool Reader::ReadInt64(int kind, int64_t* value) {
  bool negative;
  uint64_t magnitude;
  if (!ReadInteger(kind, &negative, &magnitude)) return false;
  if (magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
  // Negating in unsigned arithmetic keeps -2^63 defined.
  *value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

bool Reader::ReadUInt64(int kind, uint64_t* value) {
  bool negative;
  uint64_t magnitude;
  if (!ReadInteger(kind, &negative, &magnitude)) return false;
  if (negative && magnitude != 0) return false;
  *value = magnitude;
  return true;
}

bool Reader::ReadFixed64(int kind, uint64_t* value) {
  if (kind != kTokenString) return false;
  ++pos_;  // the opening quote, peeked at pos_
  // Nothing has classified the byte after the quote; passing kTokenNumber is enough because the
  // scan refuses a byte that cannot start a number.
  if (!Available() || !ReadUInt64(kTokenNumber, value)) return false;
  // The scan also stops at a comma or bracket, so the closing quote has to be confirmed here.
  if (!Available() || *pos_ != '"') return false;
  ++pos_;
  return true;
}

bool Reader::ReadFloat(int kind, float* value) {
  std::string_view token;
  bool infinity;
  return kind == kTokenNumber && ScanNumber(&token, &infinity) && ConvertFloating(token, infinity, value);
}

bool Reader::ReadDouble(int kind, double* value) {
  std::string_view token;
  bool infinity;
  return kind == kTokenNumber && ScanNumber(&token, &infinity) && ConvertFloating(token, infinity, value);
}

bool Reader::ReadBool(int kind, bool* value) {
  if (!numeric_bools_) {
    // The word was consumed when it was classified, so kind alone carries the value and pos_ stays
    // put.
    if (kind != kTokenTrue && kind != kTokenFalse) return false;
    *value = kind == kTokenTrue;
    return true;
  }
  if (kind != kTokenNumber) return false;
  // Needs the terminator in the same buffer; a 1 that is the buffer's last byte takes the full
  // scan below.
  if (end_ - pos_ >= 2 && (pos_[0] == '0' || pos_[0] == '1') && EndsNumber(pos_[1])) {
    *value = *pos_++ == '1';
    return true;
  }
  std::string_view token;
  bool infinity;
  // Exactly one byte is allowed, so 1.0 and -0 are refused although the integer readers take them.
  if (!ScanNumber(&token, &infinity) || infinity || token.size() != 1) return false;
  if (token[0] != '0' && token[0] != '1') return false;
  *value = token[0] == '1';
  return true;
}

// Reached when the string holds a backslash or its closing quote is not in the current buffer. The
// inline ReadString has not moved pos_, so decoding starts again at the opening quote.
bool Reader::ReadStringSlow(std::string_view* value) {
  ++pos_;  // the opening quote
  scratch_.clear();
  if (!DecodeStringInto(&scratch_)) return false;
  *value = scratch_;
  return true;
}

// Appends without clearing, so the caller decides whether earlier contents stay; after a failure
// *out keeps what was decoded so far. Bytes other than quotes and backslashes are copied
// unchanged, raw control characters included.
bool Reader::DecodeStringInto(std::string* out) {
  for (;;) {
    if (!Available()) return false;
    // Copy the run up to the next quote or backslash at once.
    const char* p = pos_;
    while (p != end_ && *p != '"' && *p != '\\') ++p;
    out->append(pos_, p);
    pos_ = p;
    // The string goes on in the next buffer; if there is none, the test at the top of the loop
    // fails it as unterminated.
    if (p == end_) continue;
    ++pos_;
    if (*p == '"') return true;
    // The buffer may end right after the backslash. Refilling here makes p stale, so it is not
    // used again in this round.
    if (!Available()) return false;
    const char c = *pos_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        break;
      case 'b':
        out->push_back('\b');
        break;
      case 'f':
        out->push_back('\f');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 'r':
        out->push_back('\r');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 'u': {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
          // An escape can be split at any digit, so each one is checked. The digits 20ac build up
          // 0x2, 0x20, 0x20A, 0x20AC.
          if (!Available()) return false;
          const int digit = HexValue(*pos_++);
          if (digit < 0) return false;
          v = v << 4 | static_cast<unsigned>(digit);
        }
        AppendUtf8(v, out);
        break;
      }
      default:
        return false;
    }
  }
}

bool Reader::ReadNumber(std::string* out) {
  std::string_view token;
  bool infinity;
  if (!ScanNumber(&token, &infinity)) return false;
  if (infinity) {
    out->assign("inf");
  } else {
    out->append(token);
  }
  return true;
}

bool Reader::ReadQuotedNumber(std::string* out) {
  int kind;
  if (!ReadToken(true, &kind) || kind != kTokenString) return false;
  if (!ReadNumber(out)) return false;
  // ReadNumber stops at any terminator, so this confirms that it was a quote. *out already holds
  // the number even if this fails.
  return ReadToken(true, &kind) && kind == kTokenString;
}

bool Reader::ReadString(std::string* out) { return DecodeStringInto(out); }

bool ReadPbLiteToken(bool consume, int* kind, google::protobuf::io::ZeroCopyInputStream* in) {
  // The temporary Reader is destroyed once the result is computed, and its destructor returns the
  // unread bytes, so the next call resumes there. The boolean form passed here and below has no
  // effect, as these methods do not consult it.
  return Reader(in, true).ReadToken(consume, kind);
}

// *index is input as well as output: commas add to the caller's value. Starting from 1, the text
// ,null,5 gives 3 and kTokenNumber.
bool ReadPbLiteElementIndex(int* index, int* kind, google::protobuf::io::ZeroCopyInputStream* in) {
  return Reader(in, true).ReadElementIndex(index, kind);
}

bool ReadPbLiteNumber(std::string* out, google::protobuf::io::ZeroCopyInputStream* in) {
  return Reader(in, true).ReadNumber(out);
}

bool ReadPbLiteQuotedNumber(std::string* out, google::protobuf::io::ZeroCopyInputStream* in) {
  return Reader(in, true).ReadQuotedNumber(out);
}

// The opening quote must already be consumed, for example by ReadPbLiteToken with consume set;
// otherwise it is taken for the closing one and the string comes out empty.
bool ReadPbLiteString(std::string* out, google::protobuf::io::ZeroCopyInputStream* in) {
  return Reader(in, true).ReadString(out);
}

}  // namespace syncer::pblite
