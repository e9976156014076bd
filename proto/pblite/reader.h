// Reading the PbLite text form of a message: a JSON array whose element N
// holds field N, with no blanks between tokens.
//
// A Reader walks one text once, front to back, and hands out its tokens; the
// parse functions generated beside every message class are written in terms
// of its methods, and never build a tree of the text. Text comes from memory or
// from a ZeroCopyInputStream; a stream may deliver the text in several
// buffers, and whatever is left of the last buffer taken is given back to the
// stream when the Reader is destroyed.
//
// Every method reports failure by returning false, nothing else. After a
// failure the position in the text is unspecified and the Reader should be
// dropped: the generated parse gives up the whole message.
//
// The text is untrusted (it comes from the page or from disk), so beyond the
// grammar a Reader refuses: messages nested more deeply than the binary parser
// allows, number tokens longer than kMaxNumberLength bytes, integers outside
// the range of their field, element indexes above any possible field number,
// and \u escapes that are not exactly four hexadecimal digits.
//
// A Reader belongs to one thread at a time.
#ifndef PROTO_PBLITE_READER_H_
#define PROTO_PBLITE_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <google/protobuf/io/zero_copy_stream.h>

namespace syncer::pblite {

// What stands next in a text, by its first byte.
enum TokenKind : int {
  kTokenEnd = 0,           // the input is at its end
  kTokenOpenBracket = 1,   // [
  kTokenCloseBracket = 2,  // ]
  kTokenComma = 3,         // ,
  kTokenString = 4,        // the opening quote of a string
  kTokenNumber = 5,        // -, 0-9 or the I of Infinity
  kTokenNull = 6,          // null
  kTokenTrue = 7,          // true
  kTokenFalse = 8,         // false
};

// Messages nested below the top-level one: as many as the binary parser takes.
inline constexpr int kMaxNesting = 100;
// Longer number tokens are refused; "%.21g" needs at most 28 bytes.
inline constexpr size_t kMaxNumberLength = 400;
// The highest field number protobuf allows; an array index past it can name no
// field, so counting commas stops there.
inline constexpr int kMaxElementIndex = (1 << 29) - 1;

class Reader {
 public:
  // Reads the `size` bytes at `data`, which must outlive the Reader.
  Reader(const char* data, size_t size, bool numeric_bools)
      : pos_(data), end_(data + size), numeric_bools_(numeric_bools) {}
  // Reads from `in`, taking buffers as it needs them.
  Reader(google::protobuf::io::ZeroCopyInputStream* in, bool numeric_bools) : in_(in), numeric_bools_(numeric_bools) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader() {
    if (in_ != nullptr && pos_ != end_) in_->BackUp(static_cast<int>(end_ - pos_));
  }

  // Booleans are 1 and 0 when true, the words true and false otherwise.
  bool numeric_bools() const { return numeric_bools_; }

  // The token primitives.
  //
  // Classifies the next token into *kind. Keywords are always consumed;
  // brackets, commas and the opening quote only when `consume` is set; a
  // number never. At the end of the input: true with kTokenEnd.
  bool ReadToken(bool consume, int* kind);
  // Moves to the next element of the current array: every comma adds one to
  // *index, nulls are skipped. At the closing bracket *index becomes -1 and the
  // bracket stays; otherwise *kind tells what stands there (true and false are
  // already consumed, anything else is not).
  inline bool ReadElementIndex(int* index, int* kind);
  // Appends one number token (or "inf" in place of the contents, for
  // Infinity) and leaves the byte that ends it.
  bool ReadNumber(std::string* out);
  // Reads a number between double quotes; both quotes are consumed.
  bool ReadQuotedNumber(std::string* out);
  // After an opening quote: appends the decoded bytes of the string and
  // consumes the closing quote.
  bool ReadString(std::string* out);

  // What the generated parse functions use. `kind` is what ReadElementIndex,
  // BeginArray or NextInArray reported for the value; a value of the wrong
  // kind is refused.
  //
  // Consumes the "[" of a message and enters one level of nesting.
  inline bool BeginMessage();
  // Consumes the "]" that ReadElementIndex stopped at.
  inline bool EndMessage();
  // Numbers of each field type. Integer fields take the integer part of the
  // token (1.9 and 1e3 give 1) and refuse values outside their range and
  // Infinity; fixed64 values, in repeated fields too, are quoted and nothing
  // else may be. Booleans are the kind the Reader's form says: the number 0
  // or 1, or the words, in repeated fields too.
  bool ReadInt32(int kind, int32_t* value);
  bool ReadUInt32(int kind, uint32_t* value);
  bool ReadInt64(int kind, int64_t* value);
  bool ReadUInt64(int kind, uint64_t* value);
  bool ReadFixed64(int kind, uint64_t* value);
  bool ReadFloat(int kind, float* value);
  bool ReadDouble(int kind, double* value);
  bool ReadBool(int kind, bool* value);
  // A string value; *value stays valid until the next call.
  inline bool ReadString(int kind, std::string_view* value);
  // The array of a repeated field. Each returns 1 when an element stands next
  // (its kind in *element_kind), 0 when the array has ended and its "]" is
  // consumed, -1 on a failure. A comma right before the "]" is accepted.
  inline int BeginArray(int kind, int* element_kind);
  inline int NextInArray(int* element_kind);

 private:
  // True when a byte is at pos_, taking the next buffer when needed.
  bool Available() { return pos_ != end_ || Refill(); }
  bool Refill();
  // Consumes the `size` bytes of `word` or fails.
  inline bool MatchKeyword(const char* word, size_t size);
  bool MatchKeywordSlow(const char* word, size_t size);
  // Scans a number token in place, or gathers it into scratch_ when it
  // crosses buffers. *token holds its bytes; Infinity sets *infinity instead.
  bool ScanNumber(std::string_view* token, bool* infinity);
  // The integer part of a number token: sign and magnitude; false when the
  // magnitude does not fit 64 bits or the token is Infinity.
  bool ReadInteger(int kind, bool* negative, uint64_t* magnitude);
  bool ReadStringSlow(std::string_view* value);
  // Appends the decoded body of a string to *out and consumes the closing
  // quote.
  bool DecodeStringInto(std::string* out);
  int PeekElement(int* element_kind);

  google::protobuf::io::ZeroCopyInputStream* in_ = nullptr;
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  const bool numeric_bools_;
  int depth_ = 0;        // message arrays open
  std::string scratch_;  // decoded strings and numbers that cross buffers
};

// The token primitives on a stream, each over one Reader that gives back what
// it did not consume. The stream must not be read by anything else meanwhile.
bool ReadPbLiteToken(bool consume, int* kind, google::protobuf::io::ZeroCopyInputStream* in);
bool ReadPbLiteElementIndex(int* index, int* kind, google::protobuf::io::ZeroCopyInputStream* in);
bool ReadPbLiteNumber(std::string* out, google::protobuf::io::ZeroCopyInputStream* in);
bool ReadPbLiteQuotedNumber(std::string* out, google::protobuf::io::ZeroCopyInputStream* in);
bool ReadPbLiteString(std::string* out, google::protobuf::io::ZeroCopyInputStream* in);

// Inline definitions: the generated code calls these once per element.

inline bool Reader::MatchKeyword(const char* word, size_t size) {
  if (static_cast<size_t>(end_ - pos_) >= size) {
    if (std::memcmp(pos_, word, size) != 0) return false;
    pos_ += size;
    return true;
  }
  return MatchKeywordSlow(word, size);
}

inline bool Reader::ReadElementIndex(int* index, int* kind) {
  for (;;) {
    if (!Available()) return false;
    switch (*pos_) {
      case ',':
        ++pos_;
        ++*index;
        // The gaps of sparse messages are runs of "null,": skip them in one
        // tight loop, six elements at a time where they are long.
        while (end_ - pos_ >= 30 && std::memcmp(pos_, "null,null,null,null,null,null,", 30) == 0) {
          pos_ += 30;
          *index += 6;
        }
        while (end_ - pos_ >= 5 && std::memcmp(pos_, "null,", 5) == 0) {
          pos_ += 5;
          ++*index;
        }
        if (*index > kMaxElementIndex) return false;
        continue;
      case 'n':
        if (!MatchKeyword("null", 4)) return false;
        continue;
      case ']':
        *index = -1;
        *kind = kTokenCloseBracket;
        return true;
      case '"':
        *kind = kTokenString;
        return true;
      case '[':
        *kind = kTokenOpenBracket;
        return true;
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
        *kind = kTokenNumber;
        return true;
      default:
        return ReadToken(false, kind);
    }
  }
}

inline bool Reader::BeginMessage() {
  if (!Available() || *pos_ != '[') return false;
  ++pos_;
  return ++depth_ <= kMaxNesting + 1;
}

inline bool Reader::EndMessage() {
  // ReadElementIndex reported the "]" and left it at pos_.
  ++pos_;
  --depth_;
  return true;
}

inline bool Reader::ReadString(int kind, std::string_view* value) {
  if (kind != kTokenString) return false;
  // The quote is at pos_: kTokenString is never consumed when peeked.
  const char* body = pos_ + 1;
  const size_t left = static_cast<size_t>(end_ - body);
  const char* quote = static_cast<const char*>(std::memchr(body, '"', left));
  if (quote != nullptr && std::memchr(body, '\\', static_cast<size_t>(quote - body)) == nullptr) {
    *value = std::string_view(body, static_cast<size_t>(quote - body));
    pos_ = quote + 1;
    return true;
  }
  return ReadStringSlow(value);
}

inline int Reader::PeekElement(int* element_kind) {
  int kind;
  if (!ReadToken(false, &kind) || kind == kTokenEnd) return -1;
  if (kind == kTokenCloseBracket) {
    ++pos_;
    return 0;
  }
  *element_kind = kind;
  return 1;
}

inline int Reader::BeginArray(int kind, int* element_kind) {
  if (kind != kTokenOpenBracket) return -1;
  ++pos_;  // the "[" that was peeked
  return PeekElement(element_kind);
}

inline int Reader::NextInArray(int* element_kind) {
  if (!Available()) return -1;
  const char c = *pos_++;
  if (c == ']') return 0;
  if (c != ',') return -1;
  return PeekElement(element_kind);
}

}  // namespace syncer::pblite

#endif  // PROTO_PBLITE_READER_H_
