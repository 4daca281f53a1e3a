#include "internal/base/time.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <span>

#include "internal/base/quote_time_internal.h"

namespace numir::base {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Seconds from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62135596800;

// Instants from outside (a peer's counters, a file) can sit at the ends of the 64-bit range;
// the reference arithmetic wraps there instead of failing, and so does ours.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
constexpr int64_t kNano = 1000000000;

constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
int64_t FloorMod(int64_t a, int64_t b) {
  int64_t r = a % b;  // never overflows, unlike a - FloorDiv(a, b) * b at the range's ends
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Ymd {
  int64_t y;
  int m, d;
};

Ymd CivilFromDays(int64_t z) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int m, int64_t y) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && IsLeap(y)) return 29;
  return kDays[m - 1];
}

void AppendInt(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// ±hh:mm or ±hhmm; seconds of an offset are not shown.
void AppendOffset(std::string& out, int offset, bool colon) {
  int zone = offset / 60;
  if (zone < 0) {
    out += '-';
    zone = -zone;
  } else {
    out += '+';
  }
  AppendInt(out, zone / 60, 2);
  if (colon) out += ':';
  AppendInt(out, zone % 60, 2);
}

// Fraction ".123" with trailing zeros removed; nothing for zero.
void AppendTrimmedFraction(std::string& out, int nsec) {
  if (nsec == 0) return;
  char buf[10];
  int v = nsec;
  for (int i = 9; i >= 1; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int end = 9;
  while (buf[end] == '0') --end;
  out += '.';
  out.append(buf + 1, end);
}


}  // namespace

struct Time::Civil {
  int64_t year;
  int month, day, hour, minute, second, weekday, yday;
};

Time::Civil Time::ToCivil() const {
  int64_t local = WrapAdd(WrapAdd(sec_, -kUnixToInternal), offset_);
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t secs = FloorMod(local, kSecondsPerDay);
  Ymd ymd = CivilFromDays(days);
  Civil c;
  c.year = ymd.y;
  c.month = ymd.m;
  c.day = ymd.d;
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  c.weekday = static_cast<int>(FloorMod(days + 4, 7));  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(ymd.y, 1, 1) + 1);
  return c;
}

Time Time::FromUnix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= kNano) {
    sec = WrapAdd(sec, FloorDiv(nsec, kNano));
    nsec = FloorMod(nsec, kNano);
  }
  Time t;
  t.sec_ = WrapAdd(sec, kUnixToInternal);
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixMilli(int64_t ms) {
  return FromUnix(FloorDiv(ms, 1000), FloorMod(ms, 1000) * 1000000);
}
Time Time::FromUnixMicro(int64_t us) {
  return FromUnix(FloorDiv(us, 1000000), FloorMod(us, 1000000) * 1000);
}
Time Time::FromUnixNano(int64_t ns) { return FromUnix(FloorDiv(ns, kNano), FloorMod(ns, kNano)); }

Time Time::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t min, int64_t sec,
                int64_t nsec, int offset_seconds) {
  int64_t m = month - 1;
  year += FloorDiv(m, 12);
  m = FloorMod(m, 12);
  int64_t days = DaysFromCivil(year, m + 1, 1) + (day - 1);
  int64_t total = days * kSecondsPerDay + hour * 3600 + min * 60 + sec - offset_seconds;
  Time t = FromUnix(total, nsec);
  t.offset_ = offset_seconds;
  return t;
}

int64_t Time::Unix() const { return WrapAdd(sec_, -kUnixToInternal); }
int64_t Time::UnixMilli() const { return WrapAdd(WrapMul(Unix(), 1000), nsec_ / 1000000); }
int64_t Time::UnixMicro() const { return WrapAdd(WrapMul(Unix(), 1000000), nsec_ / 1000); }
int64_t Time::UnixNano() const {
  return static_cast<int64_t>(static_cast<uint64_t>(Unix()) * kNano + static_cast<uint64_t>(nsec_));
}

Time Time::WithOffset(int offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Add(Duration d) const {
  Time t = *this;
  int64_t dsec = d.ns / kNano;
  int64_t nsec = nsec_ + d.ns % kNano;
  if (nsec >= kNano) {
    ++dsec;
    nsec -= kNano;
  } else if (nsec < 0) {
    --dsec;
    nsec += kNano;
  }
  t.sec_ = static_cast<int64_t>(static_cast<uint64_t>(t.sec_) + static_cast<uint64_t>(dsec));
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Duration Time::Sub(Time u) const {
  __int128 d = (static_cast<__int128>(sec_) - u.sec_) * kNano + (nsec_ - u.nsec_);
  if (d > INT64_MAX) return kMaxDuration;
  if (d < INT64_MIN) return kMinDuration;
  return Duration(static_cast<int64_t>(d));
}

namespace {
// Remainder of t (nanoseconds since the zero time) modulo d, in [0, d).
int64_t TimeRemainder(int64_t sec, int32_t nsec, int64_t d) {
  __int128 total = static_cast<__int128>(sec) * kNano + nsec;
  __int128 r = total % d;
  if (r < 0) r += d;
  return static_cast<int64_t>(r);
}
}  // namespace

Time Time::Truncate(Duration d) const {
  if (d.ns <= 0) return *this;
  return Add(Duration(-TimeRemainder(sec_, nsec_, d.ns)));
}

Time Time::Round(Duration d) const {
  if (d.ns <= 0) return *this;
  int64_t r = TimeRemainder(sec_, nsec_, d.ns);
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(d.ns)) {
    return Add(Duration(-r));
  }
  return Add(Duration(d.ns - r));
}

int64_t Time::Year() const { return ToCivil().year; }
int Time::Month() const { return ToCivil().month; }
int Time::Day() const { return ToCivil().day; }
int Time::Hour() const { return ToCivil().hour; }
int Time::Minute() const { return ToCivil().minute; }
int Time::Second() const { return ToCivil().second; }
int Time::Weekday() const { return ToCivil().weekday; }
int Time::YearDay() const { return ToCivil().yday; }

namespace {
void AppendDateTime(std::string& out, const auto& c, char sep) {
  AppendInt(out, c.year, 4);
  out += '-';
  AppendInt(out, c.month, 2);
  out += '-';
  AppendInt(out, c.day, 2);
  out += sep;
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
}
}  // namespace

std::string Time::FormatRFC3339() const {
  std::string out;
  AppendDateTime(out, ToCivil(), 'T');
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_, true);
  }
  return out;
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  AppendDateTime(out, ToCivil(), 'T');
  AppendTrimmedFraction(out, nsec_);
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_, true);
  }
  return out;
}

std::string Time::FormatRFC3339Milli() const {
  std::string out;
  AppendDateTime(out, ToCivil(), 'T');
  out += '.';
  AppendInt(out, nsec_ / 1000000, 3);
  if (offset_ == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, offset_, true);
  }
  return out;
}

std::string Time::FormatHTTP() const {
  Civil c = UTC().ToCivil();
  std::string out = kShortDays[c.weekday];
  out += ", ";
  AppendInt(out, c.day, 2);
  out += ' ';
  out += kShortMonths[c.month - 1];
  out += ' ';
  AppendInt(out, c.year, 4);
  out += ' ';
  AppendInt(out, c.hour, 2);
  out += ':';
  AppendInt(out, c.minute, 2);
  out += ':';
  AppendInt(out, c.second, 2);
  out += " GMT";
  return out;
}

std::string Time::String() const {
  std::string out;
  AppendDateTime(out, ToCivil(), ' ');
  AppendTrimmedFraction(out, nsec_);
  out += ' ';
  AppendOffset(out, offset_, false);
  out += ' ';
  if (offset_ == 0) {
    out += "UTC";
  } else {
    AppendOffset(out, offset_, false);
  }
  return out;
}

// ---- parsing ----

namespace {

// The pieces of a layout that the parser understands.
enum class Elem {
  kLiteral,
  kLongYear,    // 2006
  kYear,        // 06
  kZeroMonth,   // 01
  kMonthName,   // Jan
  kZeroDay,     // 02
  kUnderDay,    // _2
  kHour,        // 15
  kZeroMinute,  // 04
  kZeroSecond,  // 05
  kWeekDay,     // Mon
  kLongWeekDay, // Monday
  kColonTZ,     // Z07:00
  kZoneName,    // MST
};

struct Chunk {
  Elem elem;
  std::string_view text;  // the layout text of this piece
};

struct Layout {
  std::string_view text;
  std::span<const Chunk> chunks;
};

constexpr Chunk kRFC3339Chunks[] = {{Elem::kLongYear, "2006"}, {Elem::kLiteral, "-"},
                       {Elem::kZeroMonth, "01"},  {Elem::kLiteral, "-"},
                       {Elem::kZeroDay, "02"},    {Elem::kLiteral, "T"},
                       {Elem::kHour, "15"},       {Elem::kLiteral, ":"},
                       {Elem::kZeroMinute, "04"}, {Elem::kLiteral, ":"},
                       {Elem::kZeroSecond, "05"}, {Elem::kColonTZ, "Z07:00"}};
constexpr Layout kRFC3339{"2006-01-02T15:04:05Z07:00", kRFC3339Chunks};

constexpr Chunk kIMFFixdateChunks[] = {{Elem::kWeekDay, "Mon"},   {Elem::kLiteral, ", "},
                          {Elem::kZeroDay, "02"},    {Elem::kLiteral, " "},
                          {Elem::kMonthName, "Jan"}, {Elem::kLiteral, " "},
                          {Elem::kLongYear, "2006"}, {Elem::kLiteral, " "},
                          {Elem::kHour, "15"},       {Elem::kLiteral, ":"},
                          {Elem::kZeroMinute, "04"}, {Elem::kLiteral, ":"},
                          {Elem::kZeroSecond, "05"}, {Elem::kLiteral, " GMT"}};
constexpr Layout kIMFFixdate{"Mon, 02 Jan 2006 15:04:05 GMT", kIMFFixdateChunks};

constexpr Chunk kRFC850Chunks[] = {{Elem::kLongWeekDay, "Monday"}, {Elem::kLiteral, ", "},
                      {Elem::kZeroDay, "02"},         {Elem::kLiteral, "-"},
                      {Elem::kMonthName, "Jan"},      {Elem::kLiteral, "-"},
                      {Elem::kYear, "06"},            {Elem::kLiteral, " "},
                      {Elem::kHour, "15"},            {Elem::kLiteral, ":"},
                      {Elem::kZeroMinute, "04"},      {Elem::kLiteral, ":"},
                      {Elem::kZeroSecond, "05"},      {Elem::kLiteral, " "},
                      {Elem::kZoneName, "MST"}};
constexpr Layout kRFC850{"Monday, 02-Jan-06 15:04:05 MST", kRFC850Chunks};

constexpr Chunk kANSICChunks[] = {{Elem::kWeekDay, "Mon"},   {Elem::kLiteral, " "},
                     {Elem::kMonthName, "Jan"}, {Elem::kLiteral, " "},
                     {Elem::kUnderDay, "_2"},   {Elem::kLiteral, " "},
                     {Elem::kHour, "15"},       {Elem::kLiteral, ":"},
                     {Elem::kZeroMinute, "04"}, {Elem::kLiteral, ":"},
                     {Elem::kZeroSecond, "05"}, {Elem::kLiteral, " "},
                     {Elem::kLongYear, "2006"}};
constexpr Layout kANSIC{"Mon Jan _2 15:04:05 2006", kANSICChunks};

bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits (exactly two when fixed).
bool GetNum(std::string_view& s, bool fixed, int& out) {
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// Optional sign and digits, all of s.
bool Atoi(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    out = 0;
    return true;  // the reference accepts an empty digit run here
  }
  uint64_t x = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (x > (uint64_t{1} << 63) / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > (uint64_t{1} << 63)) return false;
  }
  out = neg ? -static_cast<int64_t>(x) : static_cast<int64_t>(x);
  return true;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y || x < 'a' || x > 'z') return false;
  }
  return true;
}

template <size_t N>
bool Lookup(const char* const (&tab)[N], std::string_view& s, int& idx) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view v = tab[i];
    if (s.size() >= v.size() && EqualFoldASCII(s.substr(0, v.size()), v)) {
      idx = static_cast<int>(i);
      s.remove_prefix(v.size());
      return true;
    }
  }
  return false;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches a literal; a space in it matches any run of spaces.
bool Skip(std::string_view& value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value.empty() && value[0] != ' ') return false;
      prefix = CutSpace(prefix);
      value = CutSpace(value);
      continue;
    }
    if (value.empty() || value[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value.remove_prefix(1);
  }
  return true;
}

// Length of a time zone abbreviation at the start of s, or 0.
size_t ZoneNameLength(std::string_view s) {
  if (s.size() < 3) return 0;
  if (s.size() >= 4 && (s.substr(0, 4) == "ChST" || s.substr(0, 4) == "MeST")) return 4;
  // A signed hour offset: +3, -10 (at most 23).
  auto signed_offset = [](std::string_view v) -> size_t {
    if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
    size_t i = 1;
    uint64_t x = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      x = x * 10 + static_cast<uint64_t>(v[i] - '0');
      if (x > 23) return 0;
      ++i;
    }
    return i == 1 ? 0 : i;
  };
  if (s.substr(0, 3) == "GMT") return 3 + signed_offset(s.substr(3));
  if (s[0] == '+' || s[0] == '-') return signed_offset(s);
  size_t upper = 0;
  while (upper < 6 && upper < s.size() && s[upper] >= 'A' && s[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3: return 3;
    case 4: return (s[3] == 'T' || s.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return s[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

struct Parsed {
  int64_t year = 0;
  int month = -1, day = -1, hour = 0, minute = 0, second = 0, nsec = 0;
  bool utc = false;
  std::optional<int> offset;
};

Error CannotParse(const Layout& layout, std::string_view value, std::string_view value_elem,
                  std::string_view layout_elem) {
  return Error("parsing time " + internal::QuoteTimeText(value) + " as " + internal::QuoteTimeText(layout.text) +
                   ": cannot parse " + internal::QuoteTimeText(value_elem) + " as " + internal::QuoteTimeText(layout_elem),
               {ErrTimeParse});
}

Error ParseMessage(std::string_view value, const std::string& message) {
  return Error("parsing time " + internal::QuoteTimeText(value) + message, {ErrTimeParse});
}

Result<Time> ParseLayout(const Layout& layout, const std::string_view input) {
  std::string_view value = input;
  Parsed p;
  const Chunk* chunks = layout.chunks.data();
  const size_t n = layout.chunks.size();
  for (size_t ci = 0; ci <= n; ++ci) {
    if (ci == n) {
      if (!value.empty()) return Fail(ParseMessage(input, ": extra text: " + internal::QuoteTimeText(value)));
      break;
    }
    const Chunk& c = chunks[ci];
    if (c.elem == Elem::kLiteral) {
      if (!Skip(value, c.text)) return Fail(CannotParse(layout, input, value, c.text));
      continue;
    }
    const std::string_view hold = value;
    bool ok = true;
    const char* range_err = nullptr;
    switch (c.elem) {
      case Elem::kLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0)) {
          ok = false;
          break;
        }
        ok = Atoi(value.substr(0, 4), p.year);
        value.remove_prefix(4);
        break;
      case Elem::kYear: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        int64_t y;
        if (!Atoi(value.substr(0, 2), y)) {
          ok = false;
          value = hold;
          break;
        }
        value.remove_prefix(2);
        p.year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case Elem::kZeroMonth:
        ok = GetNum(value, true, p.month);
        if (ok && (p.month <= 0 || p.month > 12)) range_err = "month";
        break;
      case Elem::kMonthName: {
        int idx = 0;
        ok = Lookup(kShortMonths, value, idx);
        p.month = idx + 1;
        break;
      }
      case Elem::kWeekDay: {
        int idx;  // checked for a valid name only, not against the date
        ok = Lookup(kShortDays, value, idx);
        break;
      }
      case Elem::kLongWeekDay: {
        int idx;
        ok = Lookup(kLongDays, value, idx);
        break;
      }
      case Elem::kZeroDay:
      case Elem::kUnderDay:
        if (c.elem == Elem::kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(value, c.elem == Elem::kZeroDay, p.day);
        break;
      case Elem::kHour:
        ok = GetNum(value, false, p.hour);
        if (ok && (p.hour < 0 || p.hour >= 24)) range_err = "hour";
        break;
      case Elem::kZeroMinute:
        ok = GetNum(value, true, p.minute);
        if (ok && (p.minute < 0 || p.minute >= 60)) range_err = "minute";
        break;
      case Elem::kZeroSecond: {
        ok = GetNum(value, true, p.second);
        if (!ok) break;
        if (p.second < 0 || p.second >= 60) {
          range_err = "second";
          break;
        }
        // A fraction the layout does not mention is still read: digits after the ninth
        // are dropped, not rounded.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          size_t k = 2;
          while (IsDigitAt(value, k)) ++k;
          size_t take = k > 10 ? 10 : k;
          int64_t ns = 0;
          Atoi(value.substr(1, take - 1), ns);
          for (size_t s = take; s < 10; ++s) ns *= 10;
          p.nsec = static_cast<int>(ns);
          value.remove_prefix(k);
        }
        break;
      }
      case Elem::kColonTZ: {
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          p.utc = true;
          break;
        }
        if (value.size() < 6 || value[3] != ':') {
          ok = false;
          break;
        }
        char sign = value[0];
        std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
        value.remove_prefix(6);
        int h = 0, m = 0;
        ok = GetNum(hh, true, h) && GetNum(mm, true, m) && (sign == '+' || sign == '-');
        if (!ok) break;
        // The reference reads each half as a signed number of any size; RFC 3339 wants
        // two digits each, hours below 24 and minutes below 60.
        if (h >= 24 || m >= 60) {
          range_err = "time zone offset";
          break;
        }
        int off = (h * 60 + m) * 60;
        p.offset = sign == '-' ? -off : off;
        break;
      }
      case Elem::kZoneName: {
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          p.utc = true;
          break;
        }
        size_t len = ZoneNameLength(value);
        if (len == 0) {
          ok = false;
          break;
        }
        // HTTP dates are in GMT whatever abbreviation they carry.
        value.remove_prefix(len);
        p.utc = true;
        break;
      }
      case Elem::kLiteral: break;
    }
    if (range_err) return Fail(ParseMessage(input, std::string(": ") + range_err + " out of range"));
    if (!ok) return Fail(CannotParse(layout, input, value, c.text));
  }
  if (p.day < 1 || p.month < 1 || p.day > DaysIn(p.month, p.year)) {
    return Fail(ParseMessage(input, ": day out of range"));
  }
  int offset = p.offset.value_or(0);
  return Time::Date(p.year, p.month, p.day, p.hour, p.minute, p.second, p.nsec, offset);
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) { return ParseLayout(kRFC3339, s); }

Result<Time> ParseHTTPDate(std::string_view s) {
  if (auto t = ParseLayout(kIMFFixdate, s)) return t;
  if (auto t = ParseLayout(kRFC850, s)) return t;
  return ParseLayout(kANSIC, s);
}

// ---- clocks ----

namespace {
class OSClock final : public Clock {
 public:
  Time Now() override {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return Time::FromUnixNano(ns);
  }
  MonoTime Monotonic() override {
    return {std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now().time_since_epoch())
                .count()};
  }
};
}  // namespace

Clock& SystemClock() {
  static OSClock clock;
  return clock;
}

ManualClock::ManualClock(Time start) : wall_(start) {}

Time ManualClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

MonoTime ManualClock::Monotonic() {
  std::lock_guard lock(mu_);
  return mono_;
}

void ManualClock::Advance(Duration d) {
  if (d.ns < 0) return;  // a monotonic clock cannot go back
  std::lock_guard lock(mu_);
  wall_ = wall_.Add(d);
  mono_ = mono_ + d;
}

void ManualClock::SetWall(Time t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

}  // namespace numir::base
