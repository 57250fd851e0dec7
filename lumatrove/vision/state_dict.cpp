// The state-dict reader and writer: a zip reader for stored entries, the single-stream form, and
// a pickle machine limited to the pieces of a state dict.
#include "lumatrove/vision/state_dict.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

namespace lumatrove::vision {

namespace {

// --- Little-endian fields ---

std::uint64_t read_le(const std::string& bytes, std::size_t at, int width) {
  // Starts at the highest byte and shifts it up, so bytes 34 12 at width 2 give 0x1234. Nothing is
  // bounds-checked here: the caller must already know that `at + width` lies within `bytes`.
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// The inverse of read_le: appends the low `width` bytes of `value`, lowest first, so 0x1234 at
// width 2 becomes 34 12.
void put_le(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// --- Storage element types ---

struct StorageType {
  const char* name;  // torch's class name
  // The name a loaded tensor carries, and what converter() branches on.
  const char* dtype;
  // Bytes per element. It divides byte counts in the bounds checks, so a row must never hold 0.
  std::size_t size;
};

// The complete set of storage types accepted: allowed_global() and persistent() both look names up
// here. A new row also needs a branch in converter(), whose last return would otherwise read it as
// uint8.
constexpr StorageType kStorageTypes[] = {
    {"FloatStorage", "float32", 4}, {"DoubleStorage", "float64", 8},
    {"HalfStorage", "float16", 2},  {"BFloat16Storage", "bfloat16", 2},
    {"LongStorage", "int64", 8},    {"IntStorage", "int32", 4},
    {"ShortStorage", "int16", 2},   {"CharStorage", "int8", 1},
    {"ByteStorage", "uint8", 1},    {"BoolStorage", "bool", 1}};

// The result points into the constant table, so StorageRef can keep it without owning it. An
// unknown name gives nullptr, which callers turn into a refusal.
const StorageType* storage_type(const std::string& name) {
  for (const StorageType& type : kStorageTypes) {
    if (name == type.name) return &type;
  }
  return nullptr;
}

// Widens a 16-bit float by moving its fields: the exponent bias goes from 15 to 127 and the 10-bit
// mantissa moves up 13 places to fill 23. For 1.0, 0x3c00 has exponent 15, which becomes 127 and
// gives 0x3f800000.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000) << 16;
  std::uint32_t exponent = (h >> 10) & 0x1f;
  std::uint32_t mantissa = h & 0x3ff;
  std::uint32_t bits;
  if (exponent == 0x1f) {
    // Infinity and NaN: the exponent stays all ones, and keeping the mantissa keeps the two apart.
    bits = sign | 0x7f800000 | (mantissa << 13);
  } else if (exponent == 0) {
    if (mantissa == 0) {
      // Zero keeps its sign, so -0.0 survives.
      bits = sign;
    } else {  // subnormal: normalise
      int shift = 0;
      // Shifts until the leading one reaches bit 10, where a normal number has its implied bit.
      // The mantissa is non-zero here, so the loop ends.
      while (!(mantissa & 0x400)) {
        mantissa <<= 1;
        ++shift;
      }
      // Drops the leading one, which a normal float implies, and lowers the exponent by the shifts
      // made. The smallest half, 0x0001, takes 10 shifts, so its exponent is 127 - 15 - 10 + 1 =
      // 103, which is 2^-24.
      mantissa &= 0x3ff;
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - shift + 1) << 23) | (mantissa << 13);
    }
  } else {
    bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

// Converts `count` elements of a storage into floats.
using Convert = void (*)(const char* data, std::size_t count, float* out);

// Serves every type that C++ can cast to float directly. The copy through memcpy is needed because
// `data` may sit at any address. Values a float can't hold exactly, such as large int64 ones, are
// rounded.
template <typename T>
void convert_plain(const char* data, std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    T v;
    std::memcpy(&v, data + i * sizeof(T), sizeof(T));  // little-endian host, as every supported system is
    out[i] = static_cast<float>(v);
  }
}

void convert_half(const char* data, std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t v;
    std::memcpy(&v, data + i * 2, 2);
    out[i] = half_to_float(v);
  }
}

void convert_bfloat(const char* data, std::size_t count, float* out) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t v;
    std::memcpy(&v, data + i * 2, 2);
    // A bfloat16 is the upper half of a float32, so moving it up 16 bits is the whole conversion:
    // 0x3f80 becomes 0x3f800000, which is 1.0.
    out[i] = std::bit_cast<float>(static_cast<std::uint32_t>(v) << 16);
  }
}

// Compares the dtype name once and hands back a function, so that the element loops do no string
// work.
Convert converter(const StorageType& type) {
  const std::string dtype = type.dtype;
  if (dtype == "float32") return convert_plain<float>;
  if (dtype == "float64") return convert_plain<double>;
  if (dtype == "float16") return convert_half;
  if (dtype == "bfloat16") return convert_bfloat;
  if (dtype == "int64") return convert_plain<std::int64_t>;
  if (dtype == "int32") return convert_plain<std::int32_t>;
  if (dtype == "int16") return convert_plain<std::int16_t>;
  if (dtype == "int8") return convert_plain<std::int8_t>;
  return convert_plain<std::uint8_t>;  // uint8, bool
}

// --- Pickle values ---

struct Value;
using Items = std::vector<Value>;
using Pairs = std::vector<std::pair<Value, Value>>;

// What a persistent id in the pickle describes. It holds no data: parse_zip() and parse_legacy()
// use `key` to find the bytes. `numel` is only the file's claim until materialise() compares it
// with the bytes present.
struct StorageRef {
  std::string key;
  const StorageType* type = nullptr;
  std::int64_t numel = 0;
};

// A view onto a storage. `offset` and `stride` count elements, not bytes. reduce() ensures that
// shape and stride have equal lengths; their values are checked only in materialise().
struct TensorRef {
  std::shared_ptr<StorageRef> storage;
  std::int64_t offset = 0;
  std::vector<std::int64_t> shape, stride;
};

// One value on the machine's stack, with `kind` telling which fields count. Copies are shallow: a
// copy of a list or dict shares its container, so items appended through the stack also show in
// the memo's copy, as pickle requires.
struct Value {
  enum class Kind { none, boolean, integer, big_integer, real, text, bytes, tuple, list, dict,
                    global, storage, tensor, mark };
  Kind kind = Kind::none;
  // Also holds a boolean, as 0 or 1.
  std::int64_t integer = 0;
  double real = 0;
  std::string text;  // text, bytes, a big integer's bytes, a global's "module name"
  // Set for a tuple or a list, even an empty one.
  std::shared_ptr<Items> items;
  // Set for a dict. Pairs stay in file order and repeated keys are not merged.
  std::shared_ptr<Pairs> pairs;
  std::shared_ptr<StorageRef> storage;
  std::shared_ptr<TensorRef> tensor;
};

Value make(Value::Kind kind) {
  Value v;
  v.kind = kind;
  return v;
}

Value make_int(std::int64_t i) {
  Value v = make(Value::Kind::integer);
  v.integer = i;
  return v;
}

Value make_text(Value::Kind kind, std::string text) {
  Value v = make(kind);
  v.text = std::move(text);
  return v;
}

// Allocates the container even when there are no items, since later code dereferences `items` by
// kind alone. The machine passes the result through track() before pushing it.
Value make_sequence(Value::Kind kind, Items items) {
  Value v = make(kind);
  v.items = std::make_shared<Items>(std::move(items));
  return v;
}

Value make_dict() {
  Value v = make(Value::Kind::dict);
  v.pairs = std::make_shared<Pairs>();
  return v;
}

// The globals a state dict names.
constexpr const char* kOrderedDict = "collections OrderedDict";
// Module and name joined by one space, the form global() pushes and reduce() compares.
constexpr const char* kRebuildTensor = "torch._utils _rebuild_tensor_v2";
constexpr const char* kRebuildParameter = "torch._utils _rebuild_parameter";

// The only names a pickle may mention. They are kept as text and never looked up or run; reduce()
// has its own code for the three that may be called, and persistent() uses the storage names.
bool allowed_global(const std::string& module, const std::string& name) {
  if (module == "collections" && name == "OrderedDict") return true;
  if (module == "torch._utils" && (name == "_rebuild_tensor_v2" || name == "_rebuild_parameter"))
    return true;
  return module == "torch" && storage_type(name) != nullptr;
}

// The pickle machine over one pickle starting at `pos`; `pos` ends after its STOP.
class Unpickler {
 public:
  // Keeps references, so `bytes` and `label` must outlive the object. `pos` belongs to the caller,
  // which lets parse_legacy() read several pickles in a row by making one machine after another.
  Unpickler(const std::string& bytes, std::size_t& pos, const std::string& label)
      : bytes_(bytes), pos_(pos), label_(label) {}

  // Runs one instruction per pass. Every pass consumes at least one byte and all reading goes
  // through byte(), take(), le() or line(), which check the remaining length, so a pickle without
  // a STOP ends in fail() and not in an endless loop.
  Value run() {
    while (true) {
      const unsigned char op = byte();
      switch (op) {
        // The protocol number is read and ignored, since the instructions themselves decide what
        // is accepted.
        case 0x80: byte(); break;                 // PROTO
        // The frame length is skipped, as the framed instructions simply follow in the same bytes.
        case 0x95: take(8); break;                // FRAME
        case '.': return finish();                // STOP
        case '(': stack_.push_back(make(Value::Kind::mark)); break;
        case 'N': stack_.push_back(make(Value::Kind::none)); break;
        case 0x88:
        case 0x89: {
          Value v = make(Value::Kind::boolean);
          v.integer = op == 0x88;
          stack_.push_back(v);
          break;
        }
        // The only signed fixed-width integer: the cast through int32 carries the sign, so ff ff
        // ff ff becomes -1. K and M are unsigned.
        case 'J': stack_.push_back(make_int(static_cast<std::int32_t>(le(4)))); break;
        case 'K': stack_.push_back(make_int(static_cast<std::int64_t>(le(1)))); break;
        case 'M': stack_.push_back(make_int(static_cast<std::int64_t>(le(2)))); break;
        case 0x8a: long_value(le(1)); break;      // LONG1
        case 0x8b: long_value(le(4)); break;      // LONG4
        case 'G': {                               // BINFLOAT, big-endian
          std::uint64_t raw = 0;
          for (int i = 0; i < 8; ++i) raw = (raw << 8) | byte();
          Value v = make(Value::Kind::real);
          v.real = std::bit_cast<double>(raw);
          stack_.push_back(v);
          break;
        }
        case 'X': stack_.push_back(make_text(Value::Kind::text, take(le(4)))); break;
        case 0x8c: stack_.push_back(make_text(Value::Kind::text, take(le(1)))); break;
        case 0x8d: stack_.push_back(make_text(Value::Kind::text, take(le(8)))); break;
        case 'U': stack_.push_back(make_text(Value::Kind::text, take(le(1)))); break;
        case 'T': stack_.push_back(make_text(Value::Kind::text, take(le(4)))); break;
        case 'C': stack_.push_back(make_text(Value::Kind::bytes, take(le(1)))); break;
        case 'B': stack_.push_back(make_text(Value::Kind::bytes, take(le(4)))); break;
        case ')': stack_.push_back(track(make_sequence(Value::Kind::tuple, {}))); break;
        case ']': stack_.push_back(track(make_sequence(Value::Kind::list, {}))); break;
        case '}': stack_.push_back(track(make_dict())); break;
        case 't': stack_.push_back(track(make_sequence(Value::Kind::tuple, to_mark()))); break;
        case 'l': stack_.push_back(track(make_sequence(Value::Kind::list, to_mark()))); break;
        case 0x85:
        case 0x86:
        case 0x87: {
          // The opcode encodes the tuple's length: 0x85 gives 1, 0x86 gives 2 and 0x87 gives 3.
          const std::size_t n = op - 0x84u;
          need(n);
          Items items(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
          stack_.resize(stack_.size() - n);
          stack_.push_back(track(make_sequence(Value::Kind::tuple, std::move(items))));
          break;
        }
        case 'a': {
          need(2);
          Value item = pop();
          Items& list = list_of(top());
          // place() must come before the move, because it identifies the item by its container
          // pointer, which the move takes away.
          place(item, top());
          list.push_back(std::move(item));
          break;
        }
        case 'e': {
          // The items sit above the mark and the list just below it, so the list is on top once
          // to_mark() has removed both.
          Items items = to_mark();
          need(1);
          Items& list = list_of(top());
          for (Value& item : items) {
            place(item, top());
            list.push_back(std::move(item));
          }
          break;
        }
        case 's': {
          need(3);
          Value value = pop();
          // The key was pushed before its value, so it comes off second.
          Value key = pop();
          Pairs& dict = dict_of(top());
          place(key, top());
          place(value, top());
          dict.emplace_back(std::move(key), std::move(value));
          break;
        }
        case 'u': {
          Items items = to_mark();
          // Keys and values alternate, so an odd number would leave a key without a value and the
          // loop would read past the end.
          if (items.size() % 2) fail("a dict's items do not pair up");
          need(1);
          Pairs& dict = dict_of(top());
          for (std::size_t i = 0; i < items.size(); i += 2) {
            place(items[i], top());
            place(items[i + 1], top());
            dict.emplace_back(std::move(items[i]), std::move(items[i + 1]));
          }
          break;
        }
        case 'q': memo(le(1)); break;
        case 'r': memo(le(4)); break;
        // The index is implied: the next one after the highest in use.
        case 0x94: memo(memo_.size()); break;     // MEMOIZE
        case 'h': recall(le(1)); break;
        case 'j': recall(le(4)); break;
        case 'c': {                               // GLOBAL
          const std::string module = line();
          const std::string name = line();
          global(module, name);
          break;
        }
        case 0x93: {                              // STACK_GLOBAL
          need(2);
          // The module was pushed first, so the name is on top.
          const Value name = pop();
          const Value module = pop();
          if (name.kind != Value::Kind::text || module.kind != Value::Kind::text)
            fail("a global is not named by text");
          global(module.text, name.text);
          break;
        }
        case 'R': reduce(); break;
        case 'b': {                               // BUILD: a state dict's own attributes
          need(2);
          // Drops the attributes and leaves the object beneath on the stack, so the "_metadata"
          // that pickle_state_dict() writes does not come back on reading.
          pop();
          break;
        }
        case 'Q': persistent(); break;            // BINPERSID
        case '0': need(1); pop(); break;          // POP
        case '2': need(1); stack_.push_back(top()); break;  // DUP
        // Refusing every other opcode is what limits the machine: a new instruction has to be
        // added above on purpose.
        default: {
          std::ostringstream text;
          text << "it uses the pickle instruction 0x" << std::hex << static_cast<int>(op)
               << ", which a state dict has no need of";
          fail(text.str());
        }
      }
    }
  }

 private:
  // Marked noreturn so that functions such as to_mark() can end in it without a return value.
  [[noreturn]] void fail(const std::string& why) const {
    throw StateDictError(label_ + " is not a state dict this program reads: " + why);
  }

  unsigned char byte() {
    if (pos_ >= bytes_.size()) fail("it ends in the middle of its data");
    return static_cast<unsigned char>(bytes_[pos_++]);
  }

  std::string take(std::uint64_t n) {
    // Compares with what remains instead of adding `n` to the position, as a length near 2^64
    // would wrap the sum. `pos_` never passes the end, so the subtraction can't wrap.
    if (n > bytes_.size() - pos_) fail("it ends in the middle of its data");
    std::string out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

  std::uint64_t le(int width) {
    if (static_cast<std::size_t>(width) > bytes_.size() - pos_) fail("it ends in the middle of its data");
    const std::uint64_t v = read_le(bytes_, pos_, width);
    pos_ += static_cast<std::size_t>(width);
    return v;
  }

  // Reads up to a newline, which is consumed but not returned. The limit of 256 bytes stops a
  // damaged name from swallowing the rest of the data.
  std::string line() {
    const std::size_t end = bytes_.find('\n', pos_);
    if (end == std::string::npos || end - pos_ > 256) fail("a global's name is damaged");
    std::string out = bytes_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return out;
  }

  // A long is little-endian two's complement of `n` bytes, and none at all means 0. Up to 8 bytes
  // become an integer; anything longer is kept as raw bytes, which is how the 10-byte magic number
  // reaches parse_legacy().
  void long_value(std::uint64_t n) {
    const std::string raw = take(n);
    if (n <= 8) {
      std::uint64_t v = 0;
      for (std::size_t i = n; i-- > 0;) v = (v << 8) | static_cast<unsigned char>(raw[i]);
      // Fills the bytes above a negative number: one byte ff gives 0xff, then all bits from 8 up
      // are set, which is -1. Eight bytes need no filling, and a shift by 64 would be undefined.
      if (n > 0 && n < 8 && (static_cast<unsigned char>(raw[n - 1]) & 0x80)) {
        v |= ~std::uint64_t{0} << (8 * n);  // sign extension
      }
      stack_.push_back(make_int(static_cast<std::int64_t>(v)));
    } else {
      stack_.push_back(make_text(Value::Kind::big_integer, raw));
    }
  }

  // How deep the containers of this pickle nest, and which sit inside another. A pickler writes a
  // list or dict whole before placing it, so one changed after it was placed (the only way to a
  // cycle, which would never be freed, or to a nesting its count misses) is refused, and so is a
  // nesting deeper than any state dict's, which would take freeing it past the stack.
  static constexpr int kMaxDepth = 64;
  struct Nesting {
    // An empty container, or one holding only plain values, counts 1.
    int depth = 1;
    // Once true it stays true, and place() refuses further items for that container.
    bool placed = false;
  };

  // A container's address is its identity, shared by all copies of the value. Numbers, text,
  // storages and tensors have none and give nullptr.
  static const void* container(const Value& v) {
    if (v.items) return v.items.get();
    if (v.pairs) return v.pairs.get();
    return nullptr;
  }

  // Plain values count 0, so that a container of them comes out at 1.
  int depth(const Value& v) const {
    const auto it = nesting_.find(container(v));
    return it == nesting_.end() ? 0 : it->second.depth;
  }

  // Records a new container, its items placed in it.
  Value track(Value v) {
    Nesting nesting;
    if (v.items) {
      for (const Value& item : *v.items) {
        // One more than the deepest item: a tuple holding an empty tuple has depth 2. The items
        // are already tracked, since a pickle builds from the inside out.
        nesting.depth = std::max(nesting.depth, depth(item) + 1);
        if (const void* inner = container(item)) nesting_[inner].placed = true;
      }
      kept_.push_back(v.items);
    } else {
      kept_.push_back(v.pairs);
    }
    if (nesting.depth > kMaxDepth) fail("it nests values too deeply");
    nesting_[container(v)] = nesting;
    return v;
  }

  // Checks and records `item` going into the list or dict `into`.
  void place(const Value& item, const Value& into) {
    // This reference stays valid while other entries are added below, because a std::map does not
    // move its nodes.
    Nesting& target = nesting_[container(into)];
    // Tested before the early return for plain values, so a placed container can't take even a
    // number. A container outside has already counted this one's depth and would not learn of a
    // change.
    if (target.placed) fail("it changes a list or dict after placing it in another");
    const void* inner = container(item);
    if (inner == nullptr) return;
    // Needs its own test, because a list being put into itself is not yet marked as placed.
    if (inner == container(into)) fail("it places a list or dict inside itself");
    nesting_[inner].placed = true;
    // Raising only the target's depth is enough: it has not been placed, so nothing further out
    // depends on it.
    target.depth = std::max(target.depth, depth(item) + 1);
    if (target.depth > kMaxDepth) fail("it nests values too deeply");
  }

  void need(std::size_t n) const {
    if (stack_.size() < n) fail("its instructions ask for more values than it made");
  }

  // Refuses a mark, so that an instruction can't reach below the group it is working on.
  Value pop() {
    need(1);
    Value v = std::move(stack_.back());
    stack_.pop_back();
    if (v.kind == Value::Kind::mark) fail("a mark is used as a value");
    return v;
  }

  // The reference is good only until the stack next grows or shrinks.
  Value& top() {
    need(1);
    return stack_.back();
  }

  // Finds the topmost mark, returns what lies above it in push order and removes the mark as well.
  // A stack of list, mark, a, b returns a, b and leaves the list.
  Items to_mark() {
    for (std::size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].kind == Value::Kind::mark) {
        Items items(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(i + 1)),
                    std::make_move_iterator(stack_.end()));
        stack_.resize(i);
        return items;
      }
    }
    fail("a mark is missing");
  }

  Items& list_of(Value& v) const {
    // The kind is tested, not just the pointer, because a tuple uses `items` too and must not
    // change.
    if (v.kind != Value::Kind::list) fail("items are appended to something that is not a list");
    return *v.items;
  }

  Pairs& dict_of(Value& v) const {
    if (v.kind != Value::Kind::dict) fail("items are set on something that is not a dict");
    return *v.pairs;
  }

  void memo(std::uint64_t index) {
    need(1);
    // The index comes from the file and can be up to 4 bytes wide, so without a limit a few bytes
    // could demand a huge allocation.
    if (index > 1'000'000) fail("its memo is implausibly large");
    if (memo_.size() <= index) memo_.resize(index + 1);
    // Stores a copy and leaves the value on the stack. For a container the copy shares its
    // contents, so items added afterwards are seen on recall.
    memo_[index] = stack_.back();
  }

  void recall(std::uint64_t index) {
    if (index >= memo_.size()) fail("it recalls a value it never stored");
    stack_.push_back(memo_[index]);
  }

  void global(const std::string& module, const std::string& name) {
    if (!allowed_global(module, name)) {
      fail("it refers to " + module + "." + name + ", which a state dict has no need of");
    }
    stack_.push_back(make_text(Value::Kind::global, module + " " + name));
  }

  // Reads a shape or a stride. An empty tuple is valid, being the shape of a scalar, so failure is
  // reported through `ok` and not by an empty result. Booleans are refused.
  static std::vector<std::int64_t> integers(const Value& v, bool& ok) {
    std::vector<std::int64_t> out;
    ok = v.kind == Value::Kind::tuple;
    if (!ok) return out;
    for (const Value& item : *v.items) {
      if (item.kind != Value::Kind::integer) {
        ok = false;
        return out;
      }
      out.push_back(item.integer);
    }
    return out;
  }

  // Carries out a call by building the result directly. The arguments lie above the callable. A
  // storage type passes allowed_global() but is not callable here, so it ends in the last branch.
  void reduce() {
    need(2);
    Value args = pop();
    Value callable = pop();
    if (callable.kind != Value::Kind::global || args.kind != Value::Kind::tuple) {
      fail("it calls something that is not a known function");
    }
    const Items& a = *args.items;
    if (callable.text == kOrderedDict) {
      if (!a.empty()) fail("an ordered dict is made with arguments");
      stack_.push_back(track(make_dict()));
    } else if (callable.text == kRebuildTensor) {
      // The arguments are storage, offset, shape and strides, then two or three more that the
      // reader does not look at.
      if (a.size() < 6 || a.size() > 7 || a[0].kind != Value::Kind::storage ||
          a[1].kind != Value::Kind::integer) {
        fail("a tensor is rebuilt from unexpected arguments");
      }
      auto tensor = std::make_shared<TensorRef>();
      tensor->storage = a[0].storage;
      tensor->offset = a[1].integer;
      bool shape_ok = false, stride_ok = false;
      tensor->shape = integers(a[2], shape_ok);
      tensor->stride = integers(a[3], stride_ok);
      // materialise() indexes the strides by the shape's axes, so equal lengths are a must.
      if (!shape_ok || !stride_ok || tensor->shape.size() != tensor->stride.size()) {
        fail("a tensor's shape or strides are damaged");
      }
      Value v = make(Value::Kind::tensor);
      v.tensor = std::move(tensor);
      stack_.push_back(std::move(v));
    } else if (callable.text == kRebuildParameter) {
      if (a.size() != 3 || a[0].kind != Value::Kind::tensor) {
        fail("a parameter is rebuilt from unexpected arguments");
      }
      // A parameter stands for its tensor; the other two arguments are dropped.
      stack_.push_back(a[0]);
    } else {
      fail("it calls " + callable.text + " as a function");
    }
  }

  // Turns the tuple "storage", type, key, location, element count and an optional view into a
  // storage value. The location is not examined, and a sixth item must be none. A negative count
  // is refused here because later checks cast it to unsigned.
  void persistent() {
    Value id = pop();
    if (id.kind != Value::Kind::tuple) fail("a storage reference is damaged");
    const Items& a = *id.items;
    if ((a.size() != 5 && a.size() != 6) || a[0].kind != Value::Kind::text ||
        a[0].text != "storage" || a[1].kind != Value::Kind::global ||
        a[2].kind != Value::Kind::text || a[4].kind != Value::Kind::integer || a[4].integer < 0) {
      fail("a storage reference is damaged");
    }
    if (a.size() == 6 && a[5].kind != Value::Kind::none) fail("it holds storage views");
    const std::string& type_name = a[1].text;
    // The prefix is 6 characters with its space, so "torch FloatStorage" leaves "FloatStorage". A
    // "torch._utils" name does not match and gets no type.
    const StorageType* type = type_name.starts_with("torch ")
                                  ? storage_type(type_name.substr(6))
                                  : nullptr;
    if (!type) fail("a storage has the unknown type " + type_name);
    auto storage = std::make_shared<StorageRef>();
    storage->key = a[2].text;
    storage->type = type;
    storage->numel = a[4].integer;
    Value v = make(Value::Kind::storage);
    v.storage = std::move(storage);
    stack_.push_back(std::move(v));
  }

  Value finish() {
    // Exactly one value must remain; leftovers or an open mark mean the instructions did not
    // balance.
    if (stack_.size() != 1 || stack_.back().kind == Value::Kind::mark) {
      fail("its data does not end in one value");
    }
    return std::move(stack_.back());
  }

  const std::string& bytes_;
  std::size_t& pos_;
  const std::string& label_;
  Items stack_;
  Items memo_;
  // Keyed by container address, which works only because `kept_` holds every container alive.
  std::map<const void*, Nesting> nesting_;
  // Every container made, kept until the pickle is read so that no address is reused meanwhile.
  std::vector<std::shared_ptr<const void>> kept_;
};

// --- Zip archives of stored entries ---

struct ZipEntry {
  std::uint64_t offset = 0;  // of the data
  std::uint64_t size = 0;
  // As recorded in the directory; parse_zip() compares it with the data before using an entry.
  std::uint32_t crc = 0;
};

// True when `n` bytes from `at` lie inside `bytes`; an offset read from the file may be anything, so
// the sum is never formed.
bool within(const std::string& bytes, std::uint64_t at, std::uint64_t n) {
  // The first test also keeps the subtraction in the second from wrapping.
  return at <= bytes.size() && n <= bytes.size() - at;
}

// Works from the end of the file: the end record gives the directory, each directory entry gives a
// local header, and that gives the data. Checksums are left to the caller. If a name occurs twice,
// the first entry is kept.
std::map<std::string, ZipEntry> zip_entries(const std::string& bytes, const std::string& label) {
  const auto fail = [&](const std::string& why) {
    throw StateDictError(label + " is a damaged archive: " + why);
  };
  // 22 bytes is the end record without a comment. The check also keeps the subtractions below from
  // wrapping.
  if (bytes.size() < 22) fail("it is too short");
  std::size_t eocd = std::string::npos;
  // A comment of up to 65535 bytes may follow the end record, so it can't start earlier than this.
  const std::size_t lowest = bytes.size() > 22 + 65535 ? bytes.size() - 22 - 65535 : 0;
  // The test runs before the decrement, so the first position tried is size - 22 and the last is
  // `lowest`. A 100-byte file starts at 78.
  for (std::size_t at = bytes.size() - 22 + 1; at-- > lowest;) {
    if (read_le(bytes, at, 4) == 0x06054b50) {
      eocd = at;
      break;
    }
  }
  if (eocd == std::string::npos) fail("its directory is missing");
  std::uint64_t count = read_le(bytes, eocd + 10, 2);
  std::uint64_t dir_offset = read_le(bytes, eocd + 16, 4);
  if (dir_offset == 0xffffffffu || count == 0xffff) {
    // The zip64 end record, found through its locator just before the classic one.
    if (eocd < 20 || read_le(bytes, eocd - 20, 4) != 0x07064b50) fail("its zip64 locator is missing");
    const std::uint64_t record = read_le(bytes, eocd - 20 + 8, 8);
    if (!within(bytes, record, 56) || read_le(bytes, record, 4) != 0x06064b50)
      fail("its zip64 directory record is damaged");
    count = read_le(bytes, record + 32, 8);
    dir_offset = read_le(bytes, record + 48, 8);
  }
  std::map<std::string, ZipEntry> out;
  std::uint64_t at = dir_offset;
  // `count` comes from the file, but each pass must find a full entry with its signature and moves
  // on by at least 46 bytes, so an excessive count ends in fail().
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!within(bytes, at, 46) || read_le(bytes, at, 4) != 0x02014b50) fail("a directory entry is damaged");
    const auto method = read_le(bytes, at + 10, 2);
    ZipEntry entry;
    entry.crc = static_cast<std::uint32_t>(read_le(bytes, at + 16, 4));
    std::uint64_t compressed = read_le(bytes, at + 20, 4);
    std::uint64_t size = read_le(bytes, at + 24, 4);
    const auto name_length = read_le(bytes, at + 28, 2);
    const auto extra_length = read_le(bytes, at + 30, 2);
    const auto comment_length = read_le(bytes, at + 32, 2);
    std::uint64_t local = read_le(bytes, at + 42, 4);
    // Must hold before the name is copied and the extra field walked, since neither checks the end
    // of the file again.
    if (at + 46 + name_length + extra_length > bytes.size()) fail("a directory entry is damaged");
    const std::string name = bytes.substr(at + 46, name_length);
    // zip64 sizes and offset, each present only when its classic field is saturated
    std::uint64_t extra = at + 46 + name_length;
    const std::uint64_t extra_end = extra + extra_length;
    // The extra field is a run of blocks, each a 2-byte id, a 2-byte length and its data. Only id
    // 1, the zip64 block, matters here.
    while (extra + 4 <= extra_end) {
      const auto id = read_le(bytes, extra, 2);
      const auto length = read_le(bytes, extra + 2, 2);
      std::uint64_t field = extra + 4;
      if (id == 0x0001) {
        // The values come in a fixed order: size, compressed size, offset. `field` advances only
        // past those present, so when just the offset is saturated it is read from the block's
        // first 8 bytes.
        if (size == 0xffffffffu && field + 8 <= extra_end) size = read_le(bytes, field, 8), field += 8;
        if (compressed == 0xffffffffu && field + 8 <= extra_end)
          compressed = read_le(bytes, field, 8), field += 8;
        if (local == 0xffffffffu && field + 8 <= extra_end) local = read_le(bytes, field, 8);
      }
      extra += 4 + length;
    }
    // Tensors are read straight from the archive's bytes, which works only for stored entries.
    if (method != 0 || compressed != size) fail(name + " is compressed, which torch never does");
    if (!within(bytes, local, 30) || read_le(bytes, local, 4) != 0x04034b50)
      fail(name + " has a damaged header");
    // The name and extra lengths come from the local header because they can differ from the
    // directory's: zip_add() pads the local extra field and writes none in the directory.
    entry.offset = local + 30 + read_le(bytes, local + 26, 2) + read_le(bytes, local + 28, 2);
    entry.size = size;
    if (entry.offset > bytes.size() || entry.size > bytes.size() - entry.offset)
      fail(name + " runs past the end of the file");
    out.emplace(name, entry);
    at += 46 + name_length + extra_length + comment_length;
  }
  return out;
}

// --- From values to tensors ---

// A tensor's values gathered from its storage's bytes (`data`, `available` bytes long).
StoredTensor materialise(const TensorRef& ref, const char* data, std::uint64_t available,
                         const std::string& name, const std::string& label) {
  const auto fail = [&](const std::string& why) {
    throw StateDictError(label + ": the tensor " + name + " " + why);
  };
  const StorageType& type = *ref.storage->type;
  StoredTensor out;
  out.dtype = type.dtype;
  out.shape = ref.shape;
  // `last` becomes the highest element index the tensor touches. Shape 2 x 3 with strides 3, 1 and
  // offset 0 gives 0 + 1*3 + 2*1 = 5, so the storage needs at least 6 elements.
  std::int64_t count = 1, last = ref.offset;
  for (std::size_t d = 0; d < ref.shape.size(); ++d) {
    // With no negative stride, `offset` is the lowest element and `last` the highest, so checking
    // these two covers the whole tensor.
    if (ref.shape[d] < 0 || ref.stride[d] < 0) fail("has a negative size or stride");
    // Caps the tensor at 2^40 elements. Dividing the limit first means that the product on the
    // next line can't overflow.
    if (ref.shape[d] > 0 && count > (std::int64_t{1} << 40) / std::max<std::int64_t>(ref.shape[d], 1))
      fail("is implausibly large");
    count *= ref.shape[d];
    std::int64_t reach = 0;
    if (ref.shape[d] > 0 && (__builtin_mul_overflow(ref.shape[d] - 1, ref.stride[d], &reach) ||
                             __builtin_add_overflow(last, reach, &last))) {
      fail("reaches past its storage");
    }
  }
  // An empty tensor touches no element, so only its offset is checked.
  if (ref.offset < 0 || (count > 0 && last >= ref.storage->numel)) fail("reaches past its storage");
  // Divided, not multiplied: a hostile element count times the element size wraps.
  if (static_cast<std::uint64_t>(ref.storage->numel) > available / type.size)
    fail("has a storage shorter than it says");
  // Allocates only after every check, so a refused tensor costs no memory.
  out.values.resize(static_cast<std::size_t>(count));
  const Convert convert = converter(type);
  // Row by row along the last axis (the whole tensor at once when it is contiguous).
  bool contiguous = true;
  // Walks from the last axis, expecting each stride to equal the product of the sizes after it: 2
  // x 3 needs 3, 1. An axis of size 1 is never stepped along, so its stride doesn't matter.
  for (std::size_t d = ref.shape.size(), expected = 1; d-- > 0;) {
    if (ref.shape[d] != 1 && ref.stride[d] != static_cast<std::int64_t>(expected)) contiguous = false;
    expected *= static_cast<std::size_t>(ref.shape[d]);
  }
  // An empty tensor keeps its shape and dtype and has no values.
  if (count == 0) return out;
  if (contiguous || ref.shape.empty()) {
    convert(data + static_cast<std::size_t>(ref.offset) * type.size, static_cast<std::size_t>(count),
            out.values.data());
    return out;
  }
  // Counts through the positions like an odometer, gathering elements one by one into row-major
  // order. A transposed 2 x 3 with strides 1, 2 reads elements 0, 2, 4, 1, 3, 5.
  std::vector<std::int64_t> index(ref.shape.size(), 0);
  for (std::int64_t i = 0; i < count; ++i) {
    std::int64_t element = ref.offset;
    for (std::size_t d = 0; d < index.size(); ++d) element += index[d] * ref.stride[d];
    convert(data + static_cast<std::size_t>(element) * type.size, 1,
            out.values.data() + static_cast<std::size_t>(i));
    for (std::size_t d = index.size(); d-- > 0;) {
      // The last axis moves fastest; one that reaches its size returns to 0 and carries into the
      // axis before it.
      if (++index[d] < ref.shape[d]) break;
      index[d] = 0;
    }
  }
  return out;
}

// The top value's entries as (name, tensor reference) pairs.
std::vector<std::pair<std::string, std::shared_ptr<TensorRef>>> entries_of(
    const Value& root, const std::string& label) {
  if (root.kind != Value::Kind::dict) {
    throw StateDictError(label + " is not a state dict this program reads: it holds no dict of tensors");
  }
  std::vector<std::pair<std::string, std::shared_ptr<TensorRef>>> out;
  for (const auto& [key, value] : *root.pairs) {
    if (key.kind != Value::Kind::text) {
      throw StateDictError(label + " is not a state dict this program reads: an entry is not named by text");
    }
    // One entry of another kind refuses the whole file, so a checkpoint that nests its state dict
    // under a key is not read.
    if (value.kind != Value::Kind::tensor) {
      throw StateDictError(label + " is not a state dict this program reads: the entry " +
                           key.text + " is not a tensor");
    }
    out.emplace_back(key.text, value.tensor);
  }
  return out;
}

StateDict parse_zip(const std::string& bytes, const std::string& label) {
  const std::map<std::string, ZipEntry> entries = zip_entries(bytes, label);
  std::string prefix;
  for (const auto& [name, entry] : entries) {
    const std::size_t slash = name.find('/');
    // The pickle must sit directly in a top-level folder: "model/data.pkl" gives the prefix
    // "model/", while "a/b/data.pkl" does not match. The storages are then looked up under the
    // same prefix.
    if (slash != std::string::npos && name.substr(slash + 1) == "data.pkl") {
      prefix = name.substr(0, slash + 1);
      break;
    }
  }
  const auto pickle = entries.find(prefix + "data.pkl");
  if (prefix.empty() || pickle == entries.end()) {
    throw StateDictError(label + " is not a state dict this program reads: the archive holds no data.pkl");
  }
  const auto check = [&](const std::string& name, const ZipEntry& entry) {
    const auto crc = static_cast<std::uint32_t>(
        ::crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data() + entry.offset), entry.size));
    if (crc != entry.crc) throw StateDictError(label + " is a damaged archive: " + name + " fails its checksum");
  };
  // The pickle's checksum is verified before any of it is interpreted.
  check(pickle->first, pickle->second);
  // A separate copy makes the end of the string the end of the entry, so the machine can't read on
  // into the rest of the archive.
  const std::string data = bytes.substr(pickle->second.offset, pickle->second.size);
  std::size_t pos = 0;
  const Value root = Unpickler(data, pos, label).run();
  StateDict out;
  // Several tensors may share a storage, and this keeps its checksum from being computed for each
  // of them.
  std::map<std::string, bool> checked;
  for (const auto& [name, ref] : entries_of(root, label)) {
    // The key comes from the file, but it is only looked up among the archive's own entries and
    // never used as a path on disk.
    const std::string record = prefix + "data/" + ref->storage->key;
    const auto it = entries.find(record);
    if (it == entries.end()) {
      throw StateDictError(label + " is a damaged archive: the storage of " + name + " is missing");
    }
    if (!checked[record]) {
      check(record, it->second);
      checked[record] = true;
    }
    // The record's real size goes along, so that materialise() can hold the pickle's element count
    // against it.
    out[name] = materialise(*ref, bytes.data() + it->second.offset, it->second.size, name, label);
  }
  return out;
}

// The single-stream form's magic number, as the little-endian bytes of its long.
const std::string kLegacyMagic = std::string("\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19", 10);
constexpr std::int64_t kLegacyProtocol = 1001;

StateDict parse_legacy(const std::string& bytes, const std::string& label) {
  // One position runs through five pickles in a row: magic number, protocol, system facts, state
  // dict and storage keys. Each machine stops just after its STOP, where the next begins, so their
  // order can't change.
  std::size_t pos = 0;
  const Value magic = Unpickler(bytes, pos, label).run();
  if (magic.kind != Value::Kind::big_integer || magic.text != kLegacyMagic) {
    throw StateDictError(label + " is not a state dict this program reads: it is neither a torch archive nor torch's older single-stream form");
  }
  const Value protocol = Unpickler(bytes, pos, label).run();
  if (protocol.kind != Value::Kind::integer || protocol.integer != kLegacyProtocol) {
    throw StateDictError(label + " is not a state dict this program reads: it has an unknown protocol version");
  }
  // The result is not used, but the pickle must still be run to move `pos` to the state dict.
  Unpickler(bytes, pos, label).run();  // the writer's system facts
  const Value root = Unpickler(bytes, pos, label).run();
  const Value keys = Unpickler(bytes, pos, label).run();
  if (keys.kind != Value::Kind::list) {
    throw StateDictError(label + " is damaged: its list of storages is missing");
  }
  // The storages follow in the listed order, each an 8-byte element count and its bytes.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> spans;  // key -> offset, bytes
  const auto entries = entries_of(root, label);
  std::map<std::string, const StorageType*> types;
  // The stream gives only an element count per storage, so the element size must come from a
  // tensor that uses it.
  for (const auto& [name, ref] : entries) types[ref->storage->key] = ref->storage->type;
  for (const Value& key : *keys.items) {
    if (key.kind != Value::Kind::text) throw StateDictError(label + " is damaged: a storage key is not text");
    if (pos + 8 > bytes.size()) throw StateDictError(label + " is damaged: it ends before its storages");
    const std::uint64_t numel = read_le(bytes, pos, 8);
    pos += 8;
    const auto type = types.find(key.text);
    // The 0 never reaches the division below, because an unknown key throws first.
    const std::uint64_t element = type == types.end() ? 0 : type->second->size;
    if (type == types.end()) {
      throw StateDictError(label + " is damaged: it holds the storage " + key.text + " that no tensor uses");
    }
    // Dividing the remaining bytes avoids a product that could wrap for a huge count.
    if (numel > (bytes.size() - pos) / element) {
      throw StateDictError(label + " is damaged: it ends in the middle of a storage");
    }
    spans[key.text] = {pos, numel * element};
    // Moves to the next storage's count, so one wrong size would misplace all that follow.
    pos += numel * element;
  }
  StateDict out;
  for (const auto& [name, ref] : entries) {
    const auto span = spans.find(ref->storage->key);
    if (span == spans.end()) throw StateDictError(label + " is damaged: the storage of " + name + " is missing");
    out[name] = materialise(*ref, bytes.data() + span->second.first, span->second.second, name, label);
  }
  return out;
}

// --- The writer ---

void pickle_text(std::string& out, const std::string& text) {
  out.push_back('X');
  put_le(out, text.size(), 4);
  out += text;
}

void pickle_int(std::string& out, std::int64_t value) {
  // Picks the shortest of three forms: 5 is K 05, 300 is J 2c 01 00 00, and values beyond 32 bits
  // use a long with 8 bytes. Negative numbers start at J because K is unsigned.
  if (value >= 0 && value < 256) {
    out.push_back('K');
    put_le(out, static_cast<std::uint64_t>(value), 1);
  } else if (value >= INT32_MIN && value <= INT32_MAX) {
    out.push_back('J');
    put_le(out, static_cast<std::uint64_t>(static_cast<std::uint32_t>(value)), 4);
  } else {
    out.push_back('\x8a');
    out.push_back(8);
    put_le(out, static_cast<std::uint64_t>(value), 8);
  }
}

void pickle_ints(std::string& out, const std::vector<std::int64_t>& values) {
  // The shape of a scalar, for which the one-byte empty tuple is enough.
  if (values.empty()) {
    out.push_back(')');
    return;
  }
  out.push_back('(');
  for (std::int64_t v : values) pickle_int(out, v);
  out.push_back('t');
}

// Names the class, pushes an empty argument tuple and calls it, which reduce() answers with an
// empty dict.
void pickle_ordered_dict(std::string& out) { out += "ccollections\nOrderedDict\n)R"; }

// Row-major strides in elements: shape 2, 3, 4 gives 12, 4, 1.
std::vector<std::int64_t> contiguous_strides(const std::vector<std::int64_t>& shape) {
  std::vector<std::int64_t> strides(shape.size(), 1);
  for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
  return strides;
}

// The state dict's pickle, and each storage's bytes by key in order.
std::string pickle_state_dict(const StateDict& tensors, std::vector<std::string>& storages,
                              bool legacy) {
  std::string out = "\x80\x02";
  pickle_ordered_dict(out);
  // Opens the group of names and tensors that the 'u' after the loop puts into the dict.
  out.push_back('(');
  // Storages are numbered in the map's order. state_dict_bytes() relies on this when it pairs keys
  // with data.
  int key = 0;
  for (const auto& [name, tensor] : tensors) {
    // Only two storage types are written: int64 tensors stay int64 and all others become float32,
    // because the values are held as floats.
    const bool integer = tensor.dtype == "int64";
    pickle_text(out, name);
    out += "ctorch._utils\n_rebuild_tensor_v2\n(";
    // A second mark inside the argument list: this one collects the storage reference, which "tQ"
    // closes into a tuple and resolves.
    out.push_back('(');
    pickle_text(out, "storage");
    out += integer ? "ctorch\nLongStorage\n" : "ctorch\nFloatStorage\n";
    pickle_text(out, std::to_string(key));
    pickle_text(out, "cpu");
    pickle_int(out, static_cast<std::int64_t>(tensor.values.size()));
    if (legacy) out.push_back('N');  // no view
    out += "tQ";
    // Offset 0, since each tensor gets a storage of its own.
    pickle_int(out, 0);
    pickle_ints(out, tensor.shape);
    pickle_ints(out, contiguous_strides(tensor.shape));
    // The fifth and sixth arguments, no gradient required and an empty set of hooks, complete the
    // six that reduce() expects.
    out.push_back('\x89');
    pickle_ordered_dict(out);
    out += "tR";
    std::string data;
    if (integer) {
      // Each value is converted back to a whole number; a fraction would be cut off.
      for (float v : tensor.values) put_le(data, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)), 8);
    } else {
      data.assign(reinterpret_cast<const char*>(tensor.values.data()), tensor.values.size() * 4);
    }
    storages.push_back(std::move(data));
    ++key;
  }
  out.push_back('u');
  // The module metadata torch keeps on the dict as an attribute, set by BUILD.
  out.push_back('}');
  pickle_text(out, "_metadata");
  pickle_ordered_dict(out);
  pickle_text(out, "");
  out.push_back('}');
  pickle_text(out, "version");
  pickle_int(out, 1);
  // Closes from the inside out: the version goes into the innermost dict, that into the ordered
  // dict, and that into the attributes under "_metadata". Then 'b' attaches them and '.' stops.
  // Each dict is filled before it is placed, as place() demands.
  out += "sssb.";
  return out;
}

void zip_add(std::string& out, std::string& directory, int& count, const std::string& name,
             const std::string& data) {
  // Data aligned to 64 bytes through padding in the local header's extra field, as torch does.
  const std::uint64_t header = out.size();
  // Where the data would start without padding: 30 header bytes, the name and the 4-byte head of
  // the extra block. At header 0 with a 16-byte name that is 50, so `pad` is 14 and the data
  // starts at 64.
  const std::uint64_t unpadded = header + 30 + name.size() + 4;
  const std::uint64_t pad = (64 - unpadded % 64) % 64;
  const auto crc = static_cast<std::uint32_t>(
      ::crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  put_le(out, 0x04034b50, 4);
  put_le(out, 20, 2);
  put_le(out, 0, 2);
  put_le(out, 0, 2);  // stored
  put_le(out, 0, 4);  // time, date
  put_le(out, crc, 4);
  // Compressed and real size are equal for a stored entry, and zip_entries() insists on it.
  put_le(out, data.size(), 4);
  put_le(out, data.size(), 4);
  put_le(out, name.size(), 2);
  put_le(out, 4 + pad, 2);
  out += name;
  put_le(out, 0x5346, 2);  // padding field
  put_le(out, pad, 2);
  out.append(pad, 'Z');
  out += data;
  // The directory entry is built alongside in its own string, because the directory must follow
  // all the data.
  put_le(directory, 0x02014b50, 4);
  put_le(directory, 20, 2);
  put_le(directory, 20, 2);
  put_le(directory, 0, 2);
  put_le(directory, 0, 2);
  put_le(directory, 0, 4);
  put_le(directory, crc, 4);
  put_le(directory, data.size(), 4);
  put_le(directory, data.size(), 4);
  put_le(directory, name.size(), 2);
  // No extra field here although the local header has one, so a reader has to take the data's
  // position from the local header.
  put_le(directory, 0, 2);
  put_le(directory, 0, 2);
  put_le(directory, 0, 2);
  put_le(directory, 0, 2);
  put_le(directory, 0, 4);
  // The offset of the local header, not of the data.
  put_le(directory, header, 4);
  directory += name;
  ++count;
}

}  // namespace

// bfloat16 needs its own test because its name starts with a 'b'.
bool StoredTensor::is_floating() const { return dtype.starts_with("float") || dtype == "bfloat16"; }

std::int64_t StoredTensor::element_count() const {
  // Starting at 1 makes a scalar, which has no axes, count one element.
  std::int64_t n = 1;
  for (std::int64_t d : shape) n *= d;
  return n;
}

// Chooses the form by content, not by file name: a zip's local header signature, or the 0x80 that
// opens a pickle. `label` is used only in error messages.
StateDict parse_state_dict(const std::string& bytes, const std::string& label) {
  if (bytes.size() >= 4 && read_le(bytes, 0, 4) == 0x04034b50) return parse_zip(bytes, label);
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0x80) return parse_legacy(bytes, label);
  throw StateDictError(label +
                       " is not a state dict this program reads: it is neither a torch archive nor torch's older single-stream form");
}

// Opening at the end makes tellg() give the size, so the file is read in one go. The whole file
// stays in memory while it is parsed.
StateDict read_state_dict(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw OsError("cannot open " + path.string());
  const std::streamoff size = in.tellg();
  if (size < 0) throw OsError("cannot read " + path.string());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  if (!in.read(bytes.data(), size)) throw OsError("cannot read " + path.string());
  // Only the file's name goes into parse errors, while the OsError messages above carry the full
  // path.
  return parse_state_dict(bytes, path.filename().string());
}

std::string state_dict_bytes(const StateDict& tensors, StateDictFormat format,
                             const std::string& archive_name) {
  std::vector<std::string> storages;
  const std::string pickle =
      pickle_state_dict(tensors, storages, format == StateDictFormat::legacy);
  if (format == StateDictFormat::legacy) {
    // The stream parse_legacy() reads back: the magic number as a 10-byte long, the protocol, the
    // system facts, the state dict and the key list, each a pickle with its own STOP, then the raw
    // storages.
    std::string out = "\x80\x02\x8a\x0a" + kLegacyMagic + ".";
    // 'M' takes two little-endian bytes: e9 03 is 0x03e9, or 1001, and must stay equal to
    // kLegacyProtocol.
    out += "\x80\x02M\xe9\x03.";
    out += "\x80\x02}(";
    pickle_text(out, "protocol_version");
    pickle_int(out, kLegacyProtocol);
    pickle_text(out, "little_endian");
    out += "\x88u.";
    out += pickle;
    out += "\x80\x02(";
    for (std::size_t i = 0; i < storages.size(); ++i) pickle_text(out, std::to_string(i));
    out += "l.";
    // Walks the same map in the same order as pickle_state_dict(), so the data lines up with the
    // keys listed just before.
    int i = 0;
    for (const auto& [name, tensor] : tensors) {
      put_le(out, tensor.values.size(), 8);
      out += storages[static_cast<std::size_t>(i++)];
    }
    return out;
  }
  std::string out, directory;
  int count = 0;
  // The archive name becomes the top-level folder that parse_zip() takes its prefix from. It must
  // contain no slash, or the pickle would lie too deep to be found there.
  zip_add(out, directory, count, archive_name + "/data.pkl", pickle);
  for (std::size_t i = 0; i < storages.size(); ++i) {
    zip_add(out, directory, count, archive_name + "/data/" + std::to_string(i), storages[i]);
  }
  zip_add(out, directory, count, archive_name + "/version", "3\n");
  // Taken before the directory is appended, as the end record must point at its start.
  const std::uint64_t dir_offset = out.size();
  out += directory;
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 2);
  put_le(out, 0, 2);
  // The count appears twice: entries on this disk and entries in total, which agree in a
  // single-file archive.
  put_le(out, static_cast<std::uint64_t>(count), 2);
  put_le(out, static_cast<std::uint64_t>(count), 2);
  put_le(out, directory.size(), 4);
  put_le(out, dir_offset, 4);
  // No comment, so the record is exactly 22 bytes and zip_entries() finds it at the first position
  // it tries.
  put_le(out, 0, 2);
  return out;
}

void write_state_dict(const fs::path& path, const StateDict& tensors, StateDictFormat format) {
  // All bytes are built before the file is opened, because opening truncates it: an error while
  // building leaves an existing file as it was.
  const std::string bytes = state_dict_bytes(tensors, format, path.stem().string());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw OsError("cannot write " + path.string());
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw OsError("cannot write " + path.string());
}

}  // namespace lumatrove::vision
