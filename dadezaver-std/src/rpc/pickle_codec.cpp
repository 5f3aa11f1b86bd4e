// The byte level of the pickle subset: a reader of protocols 2 to 5 limited to data opcodes,
// and a protocol-3 writer.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "base/src/utf8.hpp"
#include "dadezaver-std/src/rpc/pickle.hpp"

namespace dadezaver_std::rpc::pickle {

namespace {

// What reading a value out costs: the values it holds (itself included) and the bytes of text,
// bytes and long integers among them. Sums saturate.
struct Cost {
  std::size_t values = 0;
  std::size_t bytes = 0;
  Cost& operator+=(const Cost& o) {
    values = o.values > SIZE_MAX - values ? SIZE_MAX : values + o.values;
    bytes = o.bytes > SIZE_MAX - bytes ? SIZE_MAX : bytes + o.bytes;
    return *this;
  }
};

// Objects under construction are shared, as the pickle memo refers to them by identity.
struct Obj;
using ObjPtr = std::shared_ptr<Obj>;
// Dict keys and set members are finished values; they compare by value.
struct ByValue {
  bool operator()(const ObjPtr& a, const ObjPtr& b) const;
};
struct Obj {
  enum class K { Value, List, Dict, Set, Mark };
  K k = K::Value;
  RpcValue scalar;  // Value: a finished immutable value (tuples and frozensets hold finished items)
  std::size_t height = 0;  // Value: how many levels of tuples and frozensets it nests (0 for a scalar)
  Cost cost{1, 0};         // Value: what one copy of `scalar` costs
  std::vector<ObjPtr> list;
  std::map<ObjPtr, ObjPtr, ByValue> dict;
  std::set<ObjPtr, ByValue> set;
  bool finishing = false;  // on the path being finished: met again, the container holds itself
};

bool ByValue::operator()(const ObjPtr& a, const ObjPtr& b) const { return a->scalar < b->scalar; }

ObjPtr make(Obj::K k) {
  auto o = std::make_shared<Obj>();
  o->k = k;
  return o;
}

// Far above the few levels of any request; it keeps every recursion over a value short.
constexpr std::size_t MAX_NESTING = 1024;
// What one message may produce: values (a shared one counted at each place it is read out) and
// bytes of data beyond those of the message itself.
constexpr std::size_t MAX_VALUES = 100'000;
constexpr std::size_t MAX_EXTRA_BYTES = 1 << 20;

// Whether an object may be a dict key or set member (lists, dicts and sets may not).
bool hashable(const ObjPtr& o) { return o->k == Obj::K::Value && o->scalar.is_hashable(); }

RpcValue int_from_le(const std::uint8_t* p, std::size_t n) {
  if (n == 0) return RpcValue(std::int64_t{0});
  if (n <= 8) {
    std::uint64_t u = 0;
    for (std::size_t i = 0; i < n; ++i) u |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    if (n < 8 && (p[n - 1] & 0x80) != 0) u |= ~std::uint64_t{0} << (8 * n);
    return RpcValue(static_cast<std::int64_t>(u));
  }
  // Longer: shorten to the minimal two's complement form and see whether it fits 64 bits.
  std::size_t len = n;
  const bool negative = (p[n - 1] & 0x80) != 0;
  const std::uint8_t fill = negative ? 0xff : 0x00;
  while (len > 1 && p[len - 1] == fill && ((p[len - 2] & 0x80) != 0) == negative) --len;
  if (len <= 8) return int_from_le(p, len);
  return RpcValue(BigInt{dadur_base::Bytes(p, p + len)});
}

class Unpickler {
 public:
  explicit Unpickler(dadur_base::ByteView in)
      : in_(in), mark_(make(Obj::K::Mark)), max_bytes_(in.size() + MAX_EXTRA_BYTES) {}
  Unpickler(const Unpickler&) = delete;
  Unpickler& operator=(const Unpickler&) = delete;
  // Containers may refer to each other in a cycle; emptying them all frees every one.
  ~Unpickler() {
    for (const auto& c : containers_) {
      c->list.clear();
      c->dict.clear();
      c->set.clear();
    }
  }

  std::expected<RpcValue, std::string> run() {
    for (;;) {
      if (pos_ >= in_.size()) return fail("pickle data was truncated");
      const std::uint8_t op = in_[pos_++];
      auto r = step(op);
      if (!r) return std::unexpected(r.error());
      if (op == '.') break;
    }
    if (stack_.size() != 1 || stack_.back()->k == Obj::K::Mark) return fail("unbalanced stack at STOP");
    auto done = finish(stack_.back(), 0);
    if (!done) return std::unexpected(done.error());
    return std::move(done->value);
  }

 private:
  static std::unexpected<std::string> fail(std::string t) { return std::unexpected(std::move(t)); }
  static std::unexpected<std::string> too_deep() { return fail(fmt::format("nesting deeper than {} levels", MAX_NESTING)); }

  std::expected<void, std::string> charge(const Cost& c) {
    spent_ += c;
    if (spent_.values > MAX_VALUES) return fail(fmt::format("pickle produces more than {} values", MAX_VALUES));
    if (spent_.bytes > max_bytes_) return fail(fmt::format("pickle produces more than {} bytes of data", max_bytes_));
    return {};
  }

  // A finished value with its nesting height and cost.
  struct Finished {
    RpcValue value;
    std::size_t height = 0;
    Cost cost;
  };

  // The value of `o`, nested `depth` levels deep in the value being built. Every value read out
  // is charged, so a value shared many times costs as often as it is copied.
  std::expected<Finished, std::string> finish(const ObjPtr& o, std::size_t depth) {
    if (o->k == Obj::K::Mark) return fail("unexpected MARK");
    if (o->k == Obj::K::Value) {
      if (depth + o->height > MAX_NESTING) return too_deep();
      if (auto c = charge(o->cost); !c) return std::unexpected(c.error());
      return Finished{o->scalar, o->height, o->cost};
    }
    if (depth >= MAX_NESTING) return too_deep();
    if (o->finishing) return fail("a container holds itself");
    if (auto c = charge(Cost{1, 0}); !c) return std::unexpected(c.error());
    o->finishing = true;
    Finished out;
    out.cost = Cost{1, 0};
    // One child, a level deeper, its height and cost folded into the container's.
    auto child = [&](const ObjPtr& e) -> std::expected<RpcValue, std::string> {
      auto v = finish(e, depth + 1);
      if (!v) return std::unexpected(v.error());
      out.height = std::max(out.height, v->height);
      out.cost += v->cost;
      return std::move(v->value);
    };
    auto built = [&]() -> std::expected<RpcValue, std::string> {
      if (o->k == Obj::K::List) {
        PyList l;
        for (const auto& e : o->list) {
          auto v = child(e);
          if (!v) return v;
          l.items.push_back(std::move(*v));
        }
        return RpcValue(std::move(l));
      }
      if (o->k == Obj::K::Set) {
        PySet st;
        for (const auto& e : o->set) {
          auto v = child(e);
          if (!v) return v;
          st.items.insert(std::move(*v));
        }
        return RpcValue(std::move(st));
      }
      PyDict d;
      for (const auto& [k, val] : o->dict) {
        auto kv = child(k);
        if (!kv) return kv;
        auto vv = child(val);
        if (!vv) return vv;
        d.items.insert_or_assign(std::move(*kv), std::move(*vv));
      }
      return RpcValue(std::move(d));
    }();
    o->finishing = false;
    if (!built) return std::unexpected(built.error());
    out.value = std::move(*built);
    out.height += 1;
    return out;
  }

  // A finished scalar: one value and `bytes` of data.
  std::expected<void, std::string> push_value(RpcValue v, std::size_t bytes = 0) {
    if (auto c = charge(Cost{1, bytes}); !c) return c;
    auto o = std::make_shared<Obj>();
    o->scalar = std::move(v);
    o->cost = Cost{1, bytes};
    return push(std::move(o));
  }

  std::expected<const std::uint8_t*, std::string> take(std::size_t n) {
    if (in_.size() - pos_ < n) return fail("pickle data was truncated");
    const auto* p = in_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::expected<std::uint64_t, std::string> le(std::size_t n) {
    auto p = take(n);
    if (!p) return std::unexpected(p.error());
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>((*p)[i]) << (8 * i);
    return v;
  }
  std::expected<std::string, std::string> line() {
    const auto start = pos_;
    while (pos_ < in_.size() && in_[pos_] != '\n') ++pos_;
    if (pos_ >= in_.size()) return fail("pickle data was truncated");
    std::string s(reinterpret_cast<const char*>(in_.data() + start), pos_ - start);
    ++pos_;
    return s;
  }
  std::expected<void, std::string> push(ObjPtr o) {
    if (stack_.size() + marks_.size() > 1'000'000) return fail("pickle stack too large");
    stack_.push_back(std::move(o));
    return {};
  }
  // Containers are few in any request; each one is kept so that cycles among them can be broken.
  std::expected<ObjPtr, std::string> new_container(Obj::K k) {
    if (containers_.size() >= MAX_CONTAINERS) return fail("too many containers");
    if (auto c = charge(Cost{1, 0}); !c) return std::unexpected(c.error());
    containers_.push_back(make(k));
    return containers_.back();
  }
  std::expected<void, std::string> push_container(Obj::K k) {
    auto c = new_container(k);
    if (!c) return std::unexpected(c.error());
    return push(std::move(*c));
  }
  std::expected<ObjPtr, std::string> pop() {
    if (stack_.empty() || stack_.back()->k == Obj::K::Mark) return fail("pickle stack underflow");
    auto o = std::move(stack_.back());
    stack_.pop_back();
    return o;
  }
  // The objects above the topmost mark, removing the mark.
  std::expected<std::vector<ObjPtr>, std::string> pop_mark() {
    if (marks_.empty()) return fail("could not find MARK");
    const std::size_t at = marks_.back();
    marks_.pop_back();
    std::vector<ObjPtr> items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(at) + 1),
                              std::make_move_iterator(stack_.end()));
    stack_.resize(at);
    return items;
  }
  std::expected<ObjPtr*, std::string> top() {
    if (stack_.empty() || stack_.back()->k == Obj::K::Mark) return fail("pickle stack underflow");
    return &stack_.back();
  }
  std::expected<void, std::string> bytes_value(std::size_t n) {
    auto p = take(n);
    if (!p) return std::unexpected(p.error());
    return push_value(PyBytes{dadur_base::Bytes(*p, *p + n)}, n);
  }
  std::expected<void, std::string> text_value(std::size_t n) {
    auto p = take(n);
    if (!p) return std::unexpected(p.error());
    std::string s(reinterpret_cast<const char*>(*p), n);
    if (!dadur_base::utf8::is_valid(s)) return fail("invalid UTF-8 in string");
    return push_value(PyText{std::move(s)}, n);
  }
  std::expected<void, std::string> memo_put(std::uint64_t idx) {
    auto t = top();
    if (!t) return std::unexpected(t.error());
    if (idx > 1'000'000) return fail("memo index too large");
    if (!memo_.contains(idx)) {
      if (auto c = charge(Cost{1, 0}); !c) return c;
    }
    memo_[idx] = **t;
    return {};
  }
  std::expected<void, std::string> memo_get(std::uint64_t idx) {
    auto it = memo_.find(idx);
    if (it == memo_.end()) return fail(fmt::format("memo value not found at index {}", idx));
    return push(it->second);
  }
  // A tuple or frozenset is finished when it is built: it holds copies of its items, whose
  // heights and costs `items` gives.
  std::expected<void, std::string> push_finished(RpcValue v, const std::vector<Finished>& items) {
    auto o = std::make_shared<Obj>();
    o->height = 1;
    for (const auto& f : items) {
      o->height = std::max(o->height, f.height + 1);
      o->cost += f.cost;
    }
    if (auto c = charge(Cost{1, 0}); !c) return c;
    o->scalar = std::move(v);
    return push(std::move(o));
  }
  // An item taken off the stack for a tuple: a value nothing else refers to is moved in, as it
  // is (it was paid for when it was made); any other is read out like every shared value.
  std::expected<Finished, std::string> take_item(ObjPtr& o) {
    if (o->k == Obj::K::Value && o.use_count() == 1) {
      if (1 + o->height > MAX_NESTING) return too_deep();
      return Finished{std::move(o->scalar), o->height, o->cost};
    }
    return finish(o, 1);
  }
  std::expected<void, std::string> tuple_of(std::vector<ObjPtr> items) {
    PyTuple t;
    std::vector<Finished> done;
    for (auto& o : items) {
      auto v = take_item(o);
      if (!v) return std::unexpected(v.error());
      t.items.push_back(std::move(v->value));
      done.push_back(Finished{{}, v->height, v->cost});
    }
    return push_finished(RpcValue(std::move(t)), done);
  }
  std::expected<void, std::string> set_item(const ObjPtr& dict, ObjPtr key, ObjPtr value) {
    if (dict->k != Obj::K::Dict) return fail("SETITEM on a non-dict");
    if (!hashable(key)) return fail("unhashable dict key");
    dict->dict.insert_or_assign(std::move(key), std::move(value));
    return {};
  }
  std::expected<void, std::string> int_text(const std::string& s) {
    if (s == "00") return push_value(false);
    if (s == "01") return push_value(true);
    std::string digits = s;
    if (!digits.empty() && digits.back() == 'L') digits.pop_back();
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    if (digits.empty() || end != digits.c_str() + digits.size() || errno == ERANGE) {
      return fail("integer text not supported or out of range");
    }
    return push_value(static_cast<std::int64_t>(v));
  }

  std::expected<void, std::string> step(std::uint8_t op) {
    switch (op) {
      case 0x80: {  // PROTO
        auto p = take(1);
        if (!p) return std::unexpected(p.error());
        if (**p > 5) return fail(fmt::format("unsupported pickle protocol: {}", **p));
        return {};
      }
      case 0x95: {  // FRAME
        auto n = le(8);
        if (!n) return std::unexpected(n.error());
        return {};
      }
      case '.': return {};
      case 'N': return push_value(PyNone{});
      case 0x88: return push_value(true);
      case 0x89: return push_value(false);
      case 'I': {
        auto s = line();
        if (!s) return std::unexpected(s.error());
        return int_text(*s);
      }
      case 'L': {
        auto s = line();
        if (!s) return std::unexpected(s.error());
        return int_text(*s);
      }
      case 'J': {
        auto v = le(4);
        if (!v) return std::unexpected(v.error());
        return push_value(static_cast<std::int64_t>(static_cast<std::int32_t>(*v)));
      }
      case 'K': {
        auto v = le(1);
        if (!v) return std::unexpected(v.error());
        return push_value(static_cast<std::int64_t>(*v));
      }
      case 'M': {
        auto v = le(2);
        if (!v) return std::unexpected(v.error());
        return push_value(static_cast<std::int64_t>(*v));
      }
      case 0x8a:    // LONG1
      case 0x8b: {  // LONG4
        auto n = le(op == 0x8a ? 1 : 4);
        if (!n) return std::unexpected(n.error());
        if (*n > 1'000'000) return fail("integer too large");
        auto p = take(static_cast<std::size_t>(*n));
        if (!p) return std::unexpected(p.error());
        return push_value(int_from_le(*p, static_cast<std::size_t>(*n)), static_cast<std::size_t>(*n));
      }
      case 'F': {
        auto s = line();
        if (!s) return std::unexpected(s.error());
        char* end = nullptr;
        const double d = std::strtod(s->c_str(), &end);
        if (s->empty() || end != s->c_str() + s->size()) return fail("could not convert string to float");
        return push_value(d);
      }
      case 'G': {
        auto p = take(8);
        if (!p) return std::unexpected(p.error());
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | (*p)[i];
        return push_value(std::bit_cast<double>(bits));
      }
      case 'C': {
        auto n = le(1);
        if (!n) return std::unexpected(n.error());
        return bytes_value(static_cast<std::size_t>(*n));
      }
      case 'B': {
        auto n = le(4);
        if (!n) return std::unexpected(n.error());
        return bytes_value(static_cast<std::size_t>(*n));
      }
      case 0x8e:    // BINBYTES8
      case 0x96: {  // BYTEARRAY8
        auto n = le(8);
        if (!n) return std::unexpected(n.error());
        if (*n > in_.size()) return fail("pickle data was truncated");
        return bytes_value(static_cast<std::size_t>(*n));
      }
      case 0x8c: {  // SHORT_BINUNICODE
        auto n = le(1);
        if (!n) return std::unexpected(n.error());
        return text_value(static_cast<std::size_t>(*n));
      }
      case 'X': {
        auto n = le(4);
        if (!n) return std::unexpected(n.error());
        return text_value(static_cast<std::size_t>(*n));
      }
      case 0x8d: {
        auto n = le(8);
        if (!n) return std::unexpected(n.error());
        if (*n > in_.size()) return fail("pickle data was truncated");
        return text_value(static_cast<std::size_t>(*n));
      }
      case 'U':    // SHORT_BINSTRING (a Python 2 str): read as text
      case 'T': {  // BINSTRING
        auto n = le(op == 'U' ? 1 : 4);
        if (!n) return std::unexpected(n.error());
        return text_value(static_cast<std::size_t>(*n));
      }
      case ']': return push_container(Obj::K::List);
      case '}': return push_container(Obj::K::Dict);
      case 0x8f: return push_container(Obj::K::Set);
      case ')': return push_finished(RpcValue(PyTuple{}), {});
      case '(': {
        marks_.push_back(stack_.size());
        return push(mark_);
      }
      case '0': {
        if (!stack_.empty() && stack_.back()->k == Obj::K::Mark) {
          stack_.pop_back();
          marks_.pop_back();
          return {};
        }
        auto o = pop();
        if (!o) return std::unexpected(o.error());
        return {};
      }
      case '1': {
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        return {};
      }
      case '2': {
        auto t = top();
        if (!t) return std::unexpected(t.error());
        return push(**t);
      }
      case 't': {
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        return tuple_of(std::move(*items));
      }
      case 0x85:
      case 0x86:
      case 0x87: {
        const std::size_t n = op - 0x84u;
        std::vector<ObjPtr> items(n);
        for (std::size_t i = n; i-- > 0;) {
          auto o = pop();
          if (!o) return std::unexpected(o.error());
          items[i] = std::move(*o);
        }
        return tuple_of(std::move(items));
      }
      case 'l': {
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        auto l = new_container(Obj::K::List);
        if (!l) return std::unexpected(l.error());
        (*l)->list = std::move(*items);
        return push(std::move(*l));
      }
      case 'd': {
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        if (items->size() % 2 != 0) return fail("odd number of items for DICT");
        auto d = new_container(Obj::K::Dict);
        if (!d) return std::unexpected(d.error());
        for (std::size_t i = 0; i < items->size(); i += 2) {
          if (auto r = set_item(*d, (*items)[i], (*items)[i + 1]); !r) return r;
        }
        return push(std::move(*d));
      }
      case 0x91: {  // FROZENSET
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        PyFrozenSet fs;
        std::vector<Finished> done;
        for (auto& o : *items) {
          if (!hashable(o)) return fail("unhashable set member");
          auto v = take_item(o);
          if (!v) return std::unexpected(v.error());
          fs.items.insert(std::move(v->value));
          done.push_back(Finished{{}, v->height, v->cost});
        }
        return push_finished(RpcValue(std::move(fs)), done);
      }
      case 'a': {
        auto v = pop();
        if (!v) return std::unexpected(v.error());
        auto t = top();
        if (!t) return std::unexpected(t.error());
        if ((**t)->k != Obj::K::List) return fail("APPEND on a non-list");
        (**t)->list.push_back(std::move(*v));
        return {};
      }
      case 'e': {
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        auto t = top();
        if (!t) return std::unexpected(t.error());
        if ((**t)->k != Obj::K::List) return fail("APPENDS on a non-list");
        for (auto& o : *items) (**t)->list.push_back(std::move(o));
        return {};
      }
      case 's': {
        auto v = pop();
        if (!v) return std::unexpected(v.error());
        auto k = pop();
        if (!k) return std::unexpected(k.error());
        auto t = top();
        if (!t) return std::unexpected(t.error());
        return set_item(**t, std::move(*k), std::move(*v));
      }
      case 'u': {
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        if (items->size() % 2 != 0) return fail("odd number of items for SETITEMS");
        auto t = top();
        if (!t) return std::unexpected(t.error());
        for (std::size_t i = 0; i < items->size(); i += 2) {
          if (auto r = set_item(**t, (*items)[i], (*items)[i + 1]); !r) return r;
        }
        return {};
      }
      case 0x90: {  // ADDITEMS
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        auto t = top();
        if (!t) return std::unexpected(t.error());
        if ((**t)->k != Obj::K::Set) return fail("ADDITEMS on a non-set");
        for (auto& o : *items) {
          if (!hashable(o)) return fail("unhashable set member");
          (**t)->set.insert(std::move(o));
        }
        return {};
      }
      case 'p': {
        auto s = line();
        if (!s) return std::unexpected(s.error());
        char* end = nullptr;
        const unsigned long long idx = std::strtoull(s->c_str(), &end, 10);
        if (s->empty() || end != s->c_str() + s->size()) return fail("bad PUT index");
        return memo_put(idx);
      }
      case 'q': {
        auto v = le(1);
        if (!v) return std::unexpected(v.error());
        return memo_put(*v);
      }
      case 'r': {
        auto v = le(4);
        if (!v) return std::unexpected(v.error());
        return memo_put(*v);
      }
      case 0x94: return memo_put(memo_.size());
      case 'g': {
        auto s = line();
        if (!s) return std::unexpected(s.error());
        char* end = nullptr;
        const unsigned long long idx = std::strtoull(s->c_str(), &end, 10);
        if (s->empty() || end != s->c_str() + s->size()) return fail("bad GET index");
        return memo_get(idx);
      }
      case 'h': {
        auto v = le(1);
        if (!v) return std::unexpected(v.error());
        return memo_get(*v);
      }
      case 'j': {
        auto v = le(4);
        if (!v) return std::unexpected(v.error());
        return memo_get(*v);
      }
      case 'c': return fail("opcode GLOBAL not allowed");
      case 0x93: return fail("opcode STACK_GLOBAL not allowed");
      case 'R': return fail("opcode REDUCE not allowed");
      case 'b': return fail("opcode BUILD not allowed");
      case 'i': return fail("opcode INST not allowed");
      case 'o': return fail("opcode OBJ not allowed");
      case 0x81: return fail("opcode NEWOBJ not allowed");
      case 0x92: return fail("opcode NEWOBJ_EX not allowed");
      case 0x82: return fail("opcode EXT1 not allowed");
      case 0x83: return fail("opcode EXT2 not allowed");
      case 0x84: return fail("opcode EXT4 not allowed");
      case 'P': return fail("opcode PERSID not allowed");
      case 'Q': return fail("opcode BINPERSID not allowed");
      case 0x97: return fail("opcode NEXT_BUFFER not allowed");
      case 0x98: return fail("opcode READONLY_BUFFER not allowed");
      default: return fail(fmt::format("invalid load key, '\\x{:02x}'", op));
    }
  }

  dadur_base::ByteView in_;
  std::size_t pos_ = 0;
  std::vector<ObjPtr> stack_;
  std::vector<std::size_t> marks_;
  std::map<std::uint64_t, ObjPtr> memo_;
  ObjPtr mark_;  // the one marker object the stack holds at every MARK
  std::vector<ObjPtr> containers_;
  Cost spent_;
  std::size_t max_bytes_;
  static constexpr std::size_t MAX_CONTAINERS = 10'000;
};

void put_le(dadur_base::Bytes& out, std::uint64_t v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Minimal little-endian two's complement of a signed 64-bit value.
dadur_base::Bytes le_of(std::int64_t v) {
  dadur_base::Bytes b;
  auto u = static_cast<std::uint64_t>(v);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  const std::uint8_t fill = v < 0 ? 0xff : 0x00;
  while (b.size() > 1 && b.back() == fill && ((b[b.size() - 2] & 0x80) != 0) == (v < 0)) b.pop_back();
  return b;
}

void write_long(dadur_base::Bytes& out, const dadur_base::Bytes& le) {
  if (le.size() < 256) {
    out.push_back(0x8a);
    out.push_back(static_cast<std::uint8_t>(le.size()));
  } else {
    out.push_back(0x8b);
    put_le(out, le.size(), 4);
  }
  out.insert(out.end(), le.begin(), le.end());
}

void write_value(dadur_base::Bytes& out, const RpcValue& value);

void write_items(dadur_base::Bytes& out, const std::vector<RpcValue>& items) {
  for (const auto& e : items) write_value(out, e);
}

void write_set_via_builtin(dadur_base::Bytes& out, const std::set<RpcValue>& items, const char* name) {
  // Protocol 3 has no set opcodes: a call of the builtin on a list, as Python itself writes it.
  out.push_back('c');
  const std::string global = fmt::format("builtins\n{}\n", name);
  out.insert(out.end(), global.begin(), global.end());
  out.push_back(']');
  if (!items.empty()) {
    out.push_back('(');
    for (const auto& e : items) write_value(out, e);
    out.push_back('e');
  }
  out.push_back(0x85);
  out.push_back('R');
}

void write_value(dadur_base::Bytes& out, const RpcValue& value) {
  std::visit(
      [&out](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PyNone>) {
          out.push_back('N');
        } else if constexpr (std::is_same_v<T, bool>) {
          out.push_back(x ? 0x88 : 0x89);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (x >= 0 && x <= 0xff) {
            out.push_back('K');
            out.push_back(static_cast<std::uint8_t>(x));
          } else if (x >= 0 && x <= 0xffff) {
            out.push_back('M');
            put_le(out, static_cast<std::uint64_t>(x), 2);
          } else if (x >= INT32_MIN && x <= INT32_MAX) {
            out.push_back('J');
            put_le(out, static_cast<std::uint64_t>(static_cast<std::uint32_t>(static_cast<std::int32_t>(x))), 4);
          } else {
            write_long(out, le_of(x));
          }
        } else if constexpr (std::is_same_v<T, BigInt>) {
          write_long(out, x.le);
        } else if constexpr (std::is_same_v<T, double>) {
          out.push_back('G');
          const auto bits = std::bit_cast<std::uint64_t>(x);
          for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
        } else if constexpr (std::is_same_v<T, PyBytes>) {
          if (x.bytes.size() < 256) {
            out.push_back('C');
            out.push_back(static_cast<std::uint8_t>(x.bytes.size()));
          } else {
            out.push_back('B');
            put_le(out, x.bytes.size(), 4);
          }
          out.insert(out.end(), x.bytes.begin(), x.bytes.end());
        } else if constexpr (std::is_same_v<T, PyText>) {
          out.push_back('X');
          put_le(out, x.text.size(), 4);
          out.insert(out.end(), x.text.begin(), x.text.end());
        } else if constexpr (std::is_same_v<T, PyList>) {
          out.push_back(']');
          if (!x.items.empty()) {
            out.push_back('(');
            write_items(out, x.items);
            out.push_back('e');
          }
        } else if constexpr (std::is_same_v<T, PyTuple>) {
          if (x.items.empty()) {
            out.push_back(')');
          } else if (x.items.size() <= 3) {
            write_items(out, x.items);
            out.push_back(static_cast<std::uint8_t>(0x84 + x.items.size()));
          } else {
            out.push_back('(');
            write_items(out, x.items);
            out.push_back('t');
          }
        } else if constexpr (std::is_same_v<T, PySet>) {
          write_set_via_builtin(out, x.items, "set");
        } else if constexpr (std::is_same_v<T, PyFrozenSet>) {
          write_set_via_builtin(out, x.items, "frozenset");
        } else if constexpr (std::is_same_v<T, PyDict>) {
          out.push_back('}');
          if (!x.items.empty()) {
            out.push_back('(');
            for (const auto& [k, v] : x.items) {
              write_value(out, k);
              write_value(out, v);
            }
            out.push_back('u');
          }
        }
      },
      value.v);
}

}  // namespace

std::expected<RpcValue, std::string> decode_pickle(dadur_base::ByteView bytes) { return Unpickler(bytes).run(); }

std::expected<dadur_base::Bytes, std::string> encode_pickle(const RpcValue& value) {
  dadur_base::Bytes out{0x80, 0x03};
  write_value(out, value);
  out.push_back('.');
  return out;
}

}  // namespace dadezaver_std::rpc::pickle
