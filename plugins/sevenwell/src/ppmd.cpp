// PPMd variant H with the 7z range coder: an order-N context model with SEE (secondary
// escape estimation) over a fixed arena, decoded symbol by symbol.
#include <sys/mman.h>

#include <cstring>

#include "streams.hpp"

namespace sevenz::detail {

namespace {

// Decodes PPMd data into bytes. PpmdStream::read() asks Model::decode() for one symbol at a time,
// and the model offers its frequencies to RangeDecoder, which narrows its range to the part the
// input picked. After each symbol the model changes its frequencies and contexts, so one wrong
// step spoils what follows. Contexts, symbol lists and history text share one arena and refer to
// each other by offsets from its base. When the arena is full, restart() empties the model and
// decoding goes on. Broken data gives a negative symbol, while input errors wait in the range
// decoder until read() looks.
constexpr unsigned MAX_ORDER = 64;
constexpr unsigned INT_BITS = 7, PERIOD_BITS = 7;
constexpr unsigned BIN_SCALE = 1u << (INT_BITS + PERIOD_BITS);
// Size classes of arena blocks, in units: 1 to 4 by ones, 6 to 12 by twos, 15 to 24 by threes, 28
// to 128 by fours.
constexpr unsigned NUM_INDEXES = 4 + 4 + 4 + 26;
constexpr unsigned UNIT_SIZE = 12;
constexpr unsigned MAX_FREQ = 124;
constexpr std::uint32_t TOP = 1u << 24;
constexpr std::uint16_t INIT_BIN_ESC[8] = {0x3CDD, 0x1F3F, 0x59BF, 0x48F3,
                                           0x64A1, 0x5ABC, 0x6632, 0x6051};
constexpr std::uint8_t EXP_ESCAPE[16] = {25, 14, 9, 7, 5, 5, 4, 4, 4, 3, 3, 3, 2, 2, 2, 2};

struct See {
  std::uint16_t summ;
  std::uint8_t shift;
  std::uint8_t count;
  void update() {
    // The estimate adapts more slowly as it ages: from shift 3 and count 4, the fourth update
    // doubles summ and sets shift to 4 and count to 24. At PERIOD_BITS the change stops.
    if (shift < PERIOD_BITS && --count == 0) {
      summ = static_cast<std::uint16_t>(summ << 1);
      count = static_cast<std::uint8_t>(3 << shift++);
    }
  }
};

// Two states fill one unit, and a state can lie over the summ_freq and stats fields of a Context;
// splitting the successor into halves keeps it at six bytes. A successor is the offset of a
// context or of a byte in the history text. Text lies lower in the arena, so comparing with text_
// tells which.
struct State {
  std::uint8_t symbol;
  std::uint8_t freq;
  std::uint16_t successor_low;
  std::uint16_t successor_high;
  std::uint32_t successor() const {
    return successor_low | (static_cast<std::uint32_t>(successor_high) << 16);
  }
  void set_successor(std::uint32_t v) {
    successor_low = static_cast<std::uint16_t>(v);
    successor_high = static_cast<std::uint16_t>(v >> 16);
  }
};
static_assert(sizeof(State) == 6);

// With num_stats of 1 there is no symbol list: the only State is stored over summ_freq and stats
// (see one_state()), so neither field may be used then. A suffix of 0 means that there is no
// shorter context.
struct Context {
  std::uint16_t num_stats;
  std::uint16_t summ_freq;
  std::uint32_t stats;
  std::uint32_t suffix;
};
static_assert(sizeof(Context) == UNIT_SIZE);

// The form a free block takes during glue_free_blocks(). stamp lies over a context's num_stats or
// a state's symbol and freq, which are never both 0 in use, so 0 can mean free.
struct Node {
  std::uint16_t stamp;
  std::uint16_t nu;
  std::uint32_t next;
  std::uint32_t prev;
};
static_assert(sizeof(Node) == UNIT_SIZE);

class RangeDecoder {
 public:
  explicit RangeDecoder(StreamPtr in) : in_(std::move(in), 1 << 16) {}
  Result<bool> init() {
    code_ = 0;
    range_ = 0xFFFFFFFF;
    if (byte() != 0) return false;
    for (int i = 0; i < 4; ++i)
      code_ = (code_ << 8) | byte();
    if (error_) return plimbar::unexpected(*error_);
    return code_ < 0xFFFFFFFF;
  }
  // Leaves range_ divided by total, and decode() counts on that, so the two calls belong together.
  // Broken data can give a result of total or more, which the caller has to check.
  std::uint32_t threshold(std::uint32_t total) { return code_ / (range_ /= total); }
  void decode(std::uint32_t start, std::uint32_t size) {
    code_ -= start * range_;
    range_ *= size;
    normalize();
  }
  std::uint32_t bit(std::uint32_t size0, std::uint32_t total) {
    std::uint32_t bound = (range_ / total) * size0;
    std::uint32_t sym;
    if (code_ < bound) {
      sym = 0;
      range_ = bound;
    } else {
      sym = 1;
      code_ -= bound;
      range_ -= bound;
    }
    normalize();
    return sym;
  }
  const std::optional<Error>& error() const { return error_; }

 private:
  // Two bytes are enough: range_ was at least TOP, and dividing it by a total below 1 << 16 leaves
  // at least 256, which two shifts by 8 bring back to TOP.
  void normalize() {
    if (range_ < TOP) {
      code_ = (code_ << 8) | byte();
      range_ <<= 8;
      if (range_ < TOP) {
        code_ = (code_ << 8) | byte();
        range_ <<= 8;
      }
    }
  }
  // Gives 0 for a byte it cannot get and keeps the first error, so decoding runs on with
  // meaningless symbols until the caller checks error().
  std::uint8_t byte() {
    if (in_.available() == 0) {
      auto more = in_.fill();
      if (!more) {
        if (!error_) error_ = more.error();
        return 0;
      }
      if (!*more) {
        if (!error_) error_ = data_error("unexpected end of PPMd data");
        return 0;
      }
    }
    std::uint8_t b = *in_.data();
    in_.consume(1);
    return b;
  }

  InputBuffer in_;
  std::uint32_t range_ = 0, code_ = 0;
  std::optional<Error> error_;
};

class Model {
 public:
  ~Model() {
    if (base_) ::munmap(base_, mapped_);
  }

  // The offset of 1 to 4 puts the arena's end on a multiple of 4 and leaves offset 0 free to mean
  // none: a size of 2049 gives 3, and the end is at 2052. The extra unit past the end is the list
  // head in glue_free_blocks().
  bool alloc(std::uint32_t size) {
    align_offset_ = 4 - (size & 3);
    mapped_ = static_cast<std::size_t>(align_offset_) + size + UNIT_SIZE;
    // Reserved, not committed: only the pages the model touches use memory.
    void* m = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) return false;
    base_ = static_cast<std::uint8_t*>(m);
    size_ = size;
    return true;
  }

  void init(unsigned max_order) {
    unsigned i, k, m;
    for (i = 0, k = 0; i < NUM_INDEXES; i++) {
      unsigned step = (i >= 12 ? 4 : (i >> 2) + 1);
      do {
        units2indx_[k++] = static_cast<std::uint8_t>(i);
      } while (--step);
      indx2units_[i] = static_cast<std::uint8_t>(k);
    }
    ns2bsindx_[0] = 0 << 1;
    ns2bsindx_[1] = 1 << 1;
    std::memset(ns2bsindx_ + 2, 2 << 1, 9);
    std::memset(ns2bsindx_ + 11, 3 << 1, 256 - 11);
    // Groups symbol counts for the rows of see_: the first three alone, then runs of 1, 2, 3 and
    // so on. Index 255 ends the run of group 24, the last row.
    for (i = 0; i < 3; i++)
      ns2indx_[i] = static_cast<std::uint8_t>(i);
    for (m = i, k = 1; i < 256; i++) {
      ns2indx_[i] = static_cast<std::uint8_t>(m);
      if (--k == 0) k = (++m) - 2;
    }
    std::memset(hb2flag_, 0, 0x40);
    std::memset(hb2flag_ + 0x40, 8, 0x100 - 0x40);
    max_order_ = max_order;
    restart();
    dummy_see_.shift = PERIOD_BITS;
    dummy_see_.summ = 0;
    dummy_see_.count = 64;
  }

  // The next symbol, -1 at an end mark, -2 on broken data.
  int decode(RangeDecoder& rc) {
    // An entry is -1 while its symbol is still possible and 0 once an escape has ruled it out, so
    // it serves as a bit mask on freq and as a counter step.
    std::int8_t mask[256];
    if (min_->num_stats != 1) {
      State* s = stats(min_);
      std::uint32_t count = rc.threshold(min_->summ_freq), hi = s->freq;
      if (count < hi) {
        rc.decode(0, s->freq);
        found_ = s;
        std::uint8_t sym = s->symbol;
        update1_0();
        return sym;
      }
      prev_success_ = 0;
      unsigned i = min_->num_stats - 1;
      do {
        if ((hi += (++s)->freq) > count) {
          rc.decode(hi - s->freq, s->freq);
          found_ = s;
          std::uint8_t sym = s->symbol;
          update1();
          return sym;
        }
      } while (--i);
      // summ_freq exceeds the sum of the frequencies by the escape share. A count inside that
      // share is an escape; one beyond the total cannot come from valid data.
      if (count >= min_->summ_freq) return -2;
      hi_bits_flag_ = hb2flag_[found_->symbol];
      rc.decode(hi, min_->summ_freq - hi);
      std::memset(mask, -1, sizeof mask);
      mask[s->symbol] = 0;
      i = min_->num_stats - 1;
      do {
        mask[(--s)->symbol] = 0;
      } while (--i);
    } else {
      std::uint16_t* prob = bin_summ();
      // *prob is the chance, out of 16384, that the context's only symbol comes next. From 8192 a
      // hit moves it to 8192 + 128 - 64 = 8256 and a miss to 8128; the miss then reads
      // EXP_ESCAPE[7], which is 4.
      if (rc.bit(*prob, BIN_SCALE) == 0) {
        *prob = static_cast<std::uint16_t>(*prob + (1 << INT_BITS) - mean(*prob));
        found_ = one_state(min_);
        std::uint8_t sym = found_->symbol;
        update_bin();
        return sym;
      }
      *prob = static_cast<std::uint16_t>(*prob - mean(*prob));
      init_esc_ = EXP_ESCAPE[*prob >> 10];
      std::memset(mask, -1, sizeof mask);
      mask[one_state(min_)->symbol] = 0;
      prev_success_ = 0;
    }
    for (;;) {
      State* ps[256];
      unsigned num_masked = min_->num_stats;
      // A shorter context holds the symbols of the longer one too, so an equal count means it
      // offers nothing new and is passed over. Running out of suffixes is the end mark.
      do {
        order_fall_++;
        if (!min_->suffix) return -1;
        min_ = ctx(min_->suffix);
      } while (min_->num_stats == num_masked);
      std::uint32_t hi = 0;
      State* s = stats(min_);
      unsigned i = 0, num = min_->num_stats - num_masked;
      do {
        int k = mask[s->symbol];
        hi += static_cast<std::uint32_t>(s->freq & k);
        ps[i] = s++;
        i -= static_cast<unsigned>(k);
      } while (i != num);
      std::uint32_t freq_sum;
      See* see = make_esc_freq(num_masked, &freq_sum);
      freq_sum += hi;
      std::uint32_t count = rc.threshold(freq_sum);
      if (count < hi) {
        State** pps = ps;
        for (hi = 0; (hi += (*pps)->freq) <= count; pps++) {
        }
        s = *pps;
        rc.decode(hi - s->freq, s->freq);
        see->update();
        found_ = s;
        std::uint8_t sym = s->symbol;
        update2();
        return sym;
      }
      if (count >= freq_sum) return -2;
      rc.decode(hi, freq_sum - hi);
      // make_esc_freq() took the estimate out of summ; an escape adds the whole total, a decoded
      // symbol adds nothing. From summ 80 and shift 3, the estimate is 10 and 70 remains: after a
      // symbol the next estimate is 8, after an escape with a total of 30 it is 12.
      see->summ = static_cast<std::uint16_t>(see->summ + freq_sum);
      do {
        mask[ps[--i]->symbol] = 0;
      } while (i != 0);
    }
  }

 private:
  static unsigned mean(unsigned prob) { return (prob + (1 << (PERIOD_BITS - 2))) >> PERIOD_BITS; }
  std::uint32_t ref(const void* p) const {
    return static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(p) - base_);
  }
  Context* ctx(std::uint32_t r) const { return reinterpret_cast<Context*>(base_ + r); }
  State* stats(const Context* c) const { return reinterpret_cast<State*>(base_ + c->stats); }
  static State* one_state(Context* c) { return reinterpret_cast<State*>(&c->summ_freq); }
  Node* node(std::uint32_t r) const { return reinterpret_cast<Node*>(base_ + r); }
  unsigned u2i(unsigned nu) const { return units2indx_[nu - 1]; }
  unsigned i2u(unsigned indx) const { return indx2units_[indx]; }
  static std::uint32_t u2b(unsigned nu) { return nu * UNIT_SIZE; }

  // The link to the next free block overwrites the first four bytes, so content still needed must
  // be copied out before this call.
  void insert_node(void* p, unsigned indx) {
    *static_cast<std::uint32_t*>(p) = free_list_[indx];
    free_list_[indx] = ref(p);
  }
  void* remove_node(unsigned indx) {
    auto* n = reinterpret_cast<std::uint32_t*>(base_ + free_list_[indx]);
    free_list_[indx] = *n;
    return n;
  }
  // Keeps the front of the block and frees the rest, in two pieces if it is no class size: 24
  // units split for 15 leave 9, which become 8 units on list 5 and 1 unit on list 0. The small
  // piece has at most 3 units, so its index is its size less one.
  void split_block(void* ptr, unsigned old_indx, unsigned new_indx) {
    unsigned i, nu = i2u(old_indx) - i2u(new_indx);
    auto* p = static_cast<std::uint8_t*>(ptr) + u2b(i2u(new_indx));
    if (i2u(i = u2i(nu)) != nu) {
      unsigned k = i2u(--i);
      insert_node(p + u2b(k), nu - k - 1);
    }
    insert_node(p, i);
  }

  // Joins neighbouring free blocks and sorts them back into the lists, so that small blocks can
  // serve larger requests. glue_count_ then puts off the next run until 255 requests have found no
  // free block.
  void glue_free_blocks() {
    std::uint32_t head = align_offset_ + size_;
    std::uint32_t n = head;
    glue_count_ = 255;
    for (unsigned i = 0; i < NUM_INDEXES; i++) {
      auto nu = static_cast<std::uint16_t>(i2u(i));
      std::uint32_t next = free_list_[i];
      free_list_[i] = 0;
      while (next != 0) {
        Node* nd = node(next);
        nd->next = n;
        n = node(n)->prev = next;
        // The old link lies under stamp and nu, so it has to be read before they are written.
        next = *reinterpret_cast<const std::uint32_t*>(nd);
        nd->stamp = 0;
        nd->nu = nu;
      }
    }
    node(head)->stamp = 1;
    node(head)->next = n;
    node(n)->prev = head;
    // The gap between the two pointers is not a block; this mark stops a free block in front of it
    // from being joined with it.
    if (lo_unit_ != hi_unit_) reinterpret_cast<Node*>(lo_unit_)->stamp = 1;
    while (n != head) {
      Node* nd = node(n);
      std::uint32_t nu = nd->nu;
      for (;;) {
        Node* nd2 = nd + nu;
        nu += nd2->nu;
        if (nd2->stamp != 0 || nu >= 0x10000) break;
        node(nd2->prev)->next = nd2->next;
        node(nd2->next)->prev = nd2->prev;
        nd->nu = static_cast<std::uint16_t>(nu);
      }
      n = nd->next;
    }
    for (n = node(head)->next; n != head;) {
      Node* nd = node(n);
      unsigned nu;
      std::uint32_t next = nd->next;
      for (nu = nd->nu; nu > 128; nu -= 128, nd += 128)
        insert_node(nd, NUM_INDEXES - 1);
      unsigned i;
      if (i2u(i = u2i(nu)) != nu) {
        unsigned k = i2u(--i);
        insert_node(nd + k, nu - k - 1);
      }
      insert_node(nd, i);
      n = next;
    }
  }

  // Splits a larger free block, or else lowers units_start_ into space the history text has not
  // reached. Null means the arena is full, and the model then has to restart.
  void* alloc_units_rare(unsigned indx) {
    if (glue_count_ == 0) {
      glue_free_blocks();
      if (free_list_[indx] != 0) return remove_node(indx);
    }
    unsigned i = indx;
    do {
      if (++i == NUM_INDEXES) {
        std::uint32_t num_bytes = u2b(i2u(indx));
        glue_count_--;
        return static_cast<std::uint32_t>(units_start_ - text_) > num_bytes
                   ? (units_start_ -= num_bytes)
                   : nullptr;
      }
    } while (free_list_[i] == 0);
    void* r = remove_node(i);
    split_block(r, i, indx);
    return r;
  }

  void* alloc_units(unsigned indx) {
    if (free_list_[indx] != 0) return remove_node(indx);
    std::uint32_t num_bytes = u2b(i2u(indx));
    if (num_bytes <= static_cast<std::uint32_t>(hi_unit_ - lo_unit_)) {
      void* r = lo_unit_;
      lo_unit_ += num_bytes;
      return r;
    }
    return alloc_units_rare(indx);
  }

  // Moves the list to a free block of the smaller class if there is one, else cuts it in place.
  // The caller must use the returned pointer, as the list may have moved.
  void* shrink_units(void* old_ptr, unsigned old_nu, unsigned new_nu) {
    unsigned i0 = u2i(old_nu), i1 = u2i(new_nu);
    if (i0 == i1) return old_ptr;
    if (free_list_[i1] != 0) {
      void* p = remove_node(i1);
      std::memcpy(p, old_ptr, u2b(new_nu));
      insert_node(old_ptr, i0);
      return p;
    }
    split_block(old_ptr, i0, i1);
    return old_ptr;
  }

  // Text grows up from the bottom, symbol lists go up from lo_unit_ and contexts come down from
  // hi_unit_. Units get about seven eighths of the arena: of 16777216 bytes, 14680008, which
  // leaves 2097208 for text.
  void restart() {
    std::memset(free_list_, 0, sizeof free_list_);
    text_ = base_ + align_offset_;
    hi_unit_ = text_ + size_;
    lo_unit_ = units_start_ = hi_unit_ - size_ / 8 / UNIT_SIZE * 7 * UNIT_SIZE;
    glue_count_ = 0;
    order_fall_ = max_order_;
    run_length_ = init_rl_ = -static_cast<std::int32_t>(max_order_ < 12 ? max_order_ : 12) - 1;
    prev_success_ = 0;
    hi_unit_ -= UNIT_SIZE;
    min_ = max_ = reinterpret_cast<Context*>(hi_unit_);
    min_->suffix = 0;
    min_->num_stats = 256;
    min_->summ_freq = 256 + 1;
    found_ = reinterpret_cast<State*>(lo_unit_);
    lo_unit_ += u2b(256 / 2);
    min_->stats = ref(found_);
    for (unsigned i = 0; i < 256; i++) {
      State* s = &found_[i];
      s->symbol = static_cast<std::uint8_t>(i);
      s->freq = 1;
      s->set_successor(0);
    }
    for (unsigned i = 0; i < 128; i++)
      for (unsigned k = 0; k < 8; k++) {
        std::uint16_t* dest = bin_summ_[i] + k;
        auto val = static_cast<std::uint16_t>(BIN_SCALE - INIT_BIN_ESC[k] / (i + 2));
        for (unsigned m = 0; m < 64; m += 8)
          dest[m] = val;
      }
    for (unsigned i = 0; i < 25; i++)
      for (unsigned k = 0; k < 16; k++) {
        See* s = &see_[i][k];
        s->shift = PERIOD_BITS - 4;
        s->summ = static_cast<std::uint16_t>((5 * i + 10) << s->shift);
        s->count = 4;
      }
  }

  // Turns a successor that points into the text into real contexts, one for each level whose state
  // still has that same text pointer. The walk down the suffixes ends at a level that already
  // leads to a context, or at the root. The new contexts are then made from the shortest up, each
  // the suffix of the next. With skip, found_ is left out because update_model() sets its
  // successor itself. On null the caller restarts the model.
  Context* create_successors(bool skip) {
    State up;
    Context* c = min_;
    std::uint32_t up_branch = found_->successor();
    State* ps[MAX_ORDER];
    unsigned num_ps = 0;
    if (!skip) ps[num_ps++] = found_;
    while (c->suffix) {
      State* s;
      c = ctx(c->suffix);
      if (c->num_stats != 1) {
        for (s = stats(c); s->symbol != found_->symbol; s++) {
        }
      } else {
        s = one_state(c);
      }
      std::uint32_t successor = s->successor();
      if (successor != up_branch) {
        c = ctx(successor);
        if (num_ps == 0) return c;
        break;
      }
      if (num_ps >= MAX_ORDER) return nullptr;
      ps[num_ps++] = s;
    }
    up.symbol = base_[up_branch];
    up.set_successor(up_branch + 1);
    // The new contexts start with one symbol, whose frequency follows from its weight in c. With
    // freq 5, summ_freq 30 and 10 symbols, cf is 4 and s0 is 16, and 5 * 4 > 16 gives 2. With freq
    // 11, summ_freq 20 and 4 symbols, cf is 10 and s0 is 6, which gives 1 + 37 / 12 = 4.
    if (c->num_stats == 1) {
      up.freq = one_state(c)->freq;
    } else {
      State* s;
      for (s = stats(c); s->symbol != up.symbol; s++) {
      }
      std::uint32_t cf = s->freq - 1u;
      std::uint32_t s0 = c->summ_freq - c->num_stats - cf;
      up.freq = static_cast<std::uint8_t>(
          1 + ((2 * cf <= s0) ? (5 * cf > s0) : ((2 * cf + 3 * s0 - 1) / (2 * s0))));
    }
    do {
      Context* c1;
      // The gap is a whole number of units, so a test for equality is enough.
      if (hi_unit_ != lo_unit_) {
        hi_unit_ -= UNIT_SIZE;
        c1 = reinterpret_cast<Context*>(hi_unit_);
      } else if (free_list_[0] != 0) {
        c1 = static_cast<Context*>(remove_node(0));
      } else {
        c1 = static_cast<Context*>(alloc_units_rare(0));
        if (!c1) return nullptr;
      }
      c1->num_stats = 1;
      *one_state(c1) = up;
      c1->suffix = ref(c);
      ps[--num_ps]->set_successor(ref(c1));
      c = c1;
    } while (num_ps != 0);
    return c;
  }

  // Strengthens the symbol in the next shorter context, adds it to the contexts from max_ down to
  // min_, which lacked it, and moves both pointers on. restart() sets these pointers itself, so
  // each failure returns right after it.
  void update_model() {
    std::uint32_t f_successor = found_->successor();
    if (found_->freq < MAX_FREQ / 4 && min_->suffix != 0) {
      Context* c = ctx(min_->suffix);
      if (c->num_stats == 1) {
        State* s = one_state(c);
        if (s->freq < 32) s->freq++;
      } else {
        State* s = stats(c);
        if (s->symbol != found_->symbol) {
          do {
            s++;
          } while (s->symbol != found_->symbol);
          if (s[0].freq >= s[-1].freq) {
            std::swap(s[0], s[-1]);
            s--;
          }
        }
        if (s->freq < MAX_FREQ - 9) {
          s->freq = static_cast<std::uint8_t>(s->freq + 2);
          c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 2);
        }
      }
    }
    if (order_fall_ == 0) {
      min_ = max_ = create_successors(true);
      if (!min_) {
        restart();
        return;
      }
      found_->set_successor(ref(min_));
      return;
    }
    *text_++ = found_->symbol;
    std::uint32_t successor = ref(text_);
    if (text_ >= units_start_) {
      restart();
      return;
    }
    if (f_successor) {
      if (f_successor <= successor) {
        Context* cs = create_successors(false);
        if (!cs) {
          restart();
          return;
        }
        f_successor = ref(cs);
      }
      // With the order full again, states added below lead straight to the context instead of into
      // the text, so the byte just stored is taken back.
      if (--order_fall_ == 0) {
        successor = f_successor;
        text_ -= (max_ != min_);
      }
    } else {
      found_->set_successor(successor);
      f_successor = ref(min_);
    }
    unsigned ns = min_->num_stats;
    unsigned s0 = min_->summ_freq - ns - (found_->freq - 1u);
    for (Context* c = max_; c != min_; c = ctx(c->suffix)) {
      unsigned ns1 = c->num_stats;
      if (ns1 != 1) {
        // Two states fill a unit, so an even count can mean a full block. Going from 4 to 5
        // symbols needs 3 units instead of 2 and a new block; from 10 to 11 the block already has
        // 6 units and stays.
        if ((ns1 & 1) == 0) {
          unsigned old_nu = ns1 >> 1;
          unsigned i = u2i(old_nu);
          if (i != u2i(old_nu + 1)) {
            void* p = alloc_units(i + 1);
            if (!p) {
              restart();
              return;
            }
            void* old = stats(c);
            std::memcpy(p, old, u2b(old_nu));
            insert_node(old, i);
            c->stats = ref(p);
          }
        }
        c->summ_freq = static_cast<std::uint16_t>(
            c->summ_freq + (2 * ns1 < ns) + 2 * ((4 * ns1 <= ns) & (c->summ_freq <= 8 * ns1)));
      } else {
        // The only state lies over summ_freq and stats, so it is copied out before either field is
        // set.
        auto* s = static_cast<State*>(alloc_units(0));
        if (!s) {
          restart();
          return;
        }
        *s = *one_state(c);
        c->stats = ref(s);
        if (s->freq < MAX_FREQ / 4 - 1)
          s->freq = static_cast<std::uint8_t>(s->freq << 1);
        else
          s->freq = MAX_FREQ - 4;
        c->summ_freq = static_cast<std::uint16_t>(s->freq + init_esc_ + (ns > 3));
      }
      // Weighs the symbol's share in min_ against this context. With found_->freq 3, c->summ_freq
      // 10 and s0 20, cf is 96 and sf is 30: above 30 but below 120, so the new frequency is 2 and
      // summ_freq grows by 3.
      std::uint32_t cf = 2 * static_cast<std::uint32_t>(found_->freq) * (c->summ_freq + 6u);
      std::uint32_t sf = static_cast<std::uint32_t>(s0) + c->summ_freq;
      if (cf < 6 * sf) {
        cf = 1 + (cf > sf) + (cf >= 4 * sf);
        c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + 3);
      } else {
        cf = 4 + (cf >= 9 * sf) + (cf >= 12 * sf) + (cf >= 15 * sf);
        c->summ_freq = static_cast<std::uint16_t>(c->summ_freq + cf);
      }
      State* s = stats(c) + ns1;
      s->set_successor(successor);
      s->symbol = found_->symbol;
      s->freq = static_cast<std::uint8_t>(cf);
      c->num_stats = static_cast<std::uint16_t>(ns1 + 1);
    }
    max_ = min_ = ctx(f_successor);
  }

  // Halves the frequencies in min_ so that they keep fitting a byte. found_ goes to the front, and
  // the others are sorted by falling frequency on the way.
  void rescale() {
    State* st = stats(min_);
    State* s = found_;
    {
      State tmp = *s;
      for (; s != st; s--)
        s[0] = s[-1];
      *s = tmp;
    }
    unsigned esc_freq = min_->summ_freq - s->freq;
    s->freq = static_cast<std::uint8_t>(s->freq + 4);
    // Below full order the halving rounds up, so a frequency of 1 stays 1. At full order it
    // becomes 0, and the symbol is dropped further down.
    unsigned adder = order_fall_ != 0;
    s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
    unsigned sum_freq = s->freq;
    unsigned i = min_->num_stats - 1;
    do {
      esc_freq -= (++s)->freq;
      s->freq = static_cast<std::uint8_t>((s->freq + adder) >> 1);
      sum_freq += s->freq;
      if (s[0].freq > s[-1].freq) {
        State* s1 = s;
        State tmp = *s1;
        do {
          s1[0] = s1[-1];
        } while (--s1 != st && tmp.freq > s1[-1].freq);
        *s1 = tmp;
      }
    } while (--i);
    if (s->freq == 0) {
      unsigned num_stats = min_->num_stats;
      do {
        i++;
      } while ((--s)->freq == 0);
      esc_freq += i;
      min_->num_stats = static_cast<std::uint16_t>(min_->num_stats - i);
      if (min_->num_stats == 1) {
        // The state is copied first, since insert_node() writes over the list it stands in.
        State tmp = *st;
        do {
          tmp.freq = static_cast<std::uint8_t>(tmp.freq - (tmp.freq >> 1));
          esc_freq >>= 1;
        } while (esc_freq > 1);
        insert_node(st, u2i((num_stats + 1) >> 1));
        *(found_ = one_state(min_)) = tmp;
        return;
      }
      unsigned n0 = (num_stats + 1) >> 1, n1 = (min_->num_stats + 1u) >> 1;
      if (n0 != n1) min_->stats = ref(shrink_units(st, n0, n1));
    }
    min_->summ_freq = static_cast<std::uint16_t>(sum_freq + esc_freq - (esc_freq >> 1));
    found_ = stats(min_);
  }

  // The row of see_ follows from the number of symbols still open; four conditions add 1, 2, 4 and
  // 8 for the column. A context with 256 symbols gets a fixed frequency of 1. The estimate is
  // never below 1, so an escape stays possible.
  See* make_esc_freq(unsigned num_masked, std::uint32_t* esc_freq) {
    unsigned non_masked = min_->num_stats - num_masked;
    if (min_->num_stats != 256) {
      See* see =
          see_[ns2indx_[non_masked - 1]] +
          (non_masked < static_cast<unsigned>(ctx(min_->suffix)->num_stats) - min_->num_stats) +
          2 * static_cast<unsigned>(min_->summ_freq < 11 * min_->num_stats) +
          4 * static_cast<unsigned>(num_masked > non_masked) + hi_bits_flag_;
      unsigned r = see->summ >> see->shift;
      see->summ = static_cast<std::uint16_t>(see->summ - r);
      *esc_freq = r + (r == 0);
      return see;
    }
    *esc_freq = 1;
    return &dummy_see_;
  }

  // The column is a sum of separate bits: 1 for prev_success_, 0 to 6 by twos for the suffix's
  // symbol count, 8 and 16 for high symbols, 32 for a negative run_length_. It stays below 64. The
  // row needs a frequency of 1 to 128, the limit update_bin() keeps.
  std::uint16_t* bin_summ() {
    State* one = one_state(min_);
    hi_bits_flag_ = hb2flag_[found_->symbol];
    return &bin_summ_[one->freq - 1][prev_success_ + ns2bsindx_[ctx(min_->suffix)->num_stats - 1] +
                                     hi_bits_flag_ + 2 * hb2flag_[one->symbol] +
                                     ((run_length_ >> 26) & 0x20)];
  }

  void next_context() {
    std::uint32_t c = found_->successor();
    if (order_fall_ == 0 && c > ref(text_))
      min_ = max_ = ctx(c);
    else
      update_model();
  }
  void update1() {
    State* s = found_;
    s->freq = static_cast<std::uint8_t>(s->freq + 4);
    min_->summ_freq = static_cast<std::uint16_t>(min_->summ_freq + 4);
    // This method serves symbols after the first, so s[-1] exists. That neighbour is at most
    // MAX_FREQ, so a frequency above the limit always enters this branch and gets rescaled.
    if (s[0].freq > s[-1].freq) {
      std::swap(s[0], s[-1]);
      found_ = --s;
      if (s->freq > MAX_FREQ) rescale();
    }
    next_context();
  }
  void update1_0() {
    prev_success_ = (2u * found_->freq > min_->summ_freq);
    run_length_ += static_cast<std::int32_t>(prev_success_);
    min_->summ_freq = static_cast<std::uint16_t>(min_->summ_freq + 4);
    if ((found_->freq = static_cast<std::uint8_t>(found_->freq + 4)) > MAX_FREQ) rescale();
    next_context();
  }
  void update_bin() {
    found_->freq = static_cast<std::uint8_t>(found_->freq + (found_->freq < 128 ? 1 : 0));
    prev_success_ = 1;
    run_length_++;
    next_context();
  }
  void update2() {
    found_->freq = static_cast<std::uint8_t>(found_->freq + 4);
    min_->summ_freq = static_cast<std::uint16_t>(min_->summ_freq + 4);
    if (found_->freq > MAX_FREQ) rescale();
    run_length_ = init_rl_;
    update_model();
  }

  std::uint8_t* base_ = nullptr;
  std::size_t mapped_ = 0;
  std::uint32_t size_ = 0, align_offset_ = 0, glue_count_ = 0;
  std::uint8_t *lo_unit_ = nullptr, *hi_unit_ = nullptr, *text_ = nullptr, *units_start_ = nullptr;
  // Both point to the same context between symbols. Escapes move min_ down to shorter ones, while
  // max_ stays and marks where update_model() begins adding the symbol.
  Context *min_ = nullptr, *max_ = nullptr;
  State* found_ = nullptr;
  unsigned order_fall_ = 0, init_esc_ = 0, prev_success_ = 0, max_order_ = 0, hi_bits_flag_ = 0;
  std::int32_t run_length_ = 0, init_rl_ = 0;
  std::uint8_t indx2units_[NUM_INDEXES];
  std::uint8_t units2indx_[128];
  std::uint32_t free_list_[NUM_INDEXES];
  std::uint8_t ns2indx_[256], ns2bsindx_[256], hb2flag_[256];
  See dummy_see_{}, see_[25][16];
  std::uint16_t bin_summ_[128][64];
};

class PpmdStream final : public Stream {
 public:
  PpmdStream(StreamPtr in, std::uint64_t out_size) : rc_(std::move(in)), left_(out_size) {}
  Result<void> init(unsigned order, std::uint32_t mem) {
    if (!model_.alloc(mem))
      return plimbar::unexpected(data_error("cannot reserve memory for the PPMd model"));
    auto ok = rc_.init();
    if (!ok) return plimbar::unexpected(ok.error());
    if (!*ok) return plimbar::unexpected(data_error("data error in PPMd stream"));
    model_.init(order);
    return {};
  }
  Result<std::size_t> read(std::uint8_t* buf, std::size_t len) override {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, left_));
    for (std::size_t i = 0; i < n; ++i) {
      int sym = model_.decode(rc_);
      if (rc_.error()) return plimbar::unexpected(*rc_.error());
      // An end mark before the declared size is reached counts as broken data too.
      if (sym < 0) return plimbar::unexpected(data_error("data error in PPMd stream"));
      buf[i] = static_cast<std::uint8_t>(sym);
    }
    left_ -= n;
    return n;
  }

 private:
  RangeDecoder rc_;
  Model model_;
  std::uint64_t left_;
};

}  // namespace

Result<StreamPtr> make_ppmd_stream(const Coder& coder, StreamPtr input, std::uint64_t out_size) {
  const auto& p = coder.props;
  if (p.size() != 5) return plimbar::unexpected(corrupt("bad PPMd properties"));
  unsigned order = p[0];
  std::uint32_t mem = p[1] | (static_cast<std::uint32_t>(p[2]) << 8) |
                      (static_cast<std::uint32_t>(p[3]) << 16) |
                      (static_cast<std::uint32_t>(p[4]) << 24);
  // The upper bound keeps arena offsets, with the alignment and the extra unit, within 32 bits.
  // The lower one leaves room for the root context: 2048 bytes give a unit area of 1764, of which
  // the root and its list take 1548.
  if (order < 2 || order > MAX_ORDER || mem < (1u << 11) || mem > 0xFFFFFFFFu - 12 * 3)
    return plimbar::unexpected(Error{Error::Kind::Unsupported, "unsupported PPMd properties", 0});
  auto s = std::make_unique<PpmdStream>(std::move(input), out_size);
  if (auto r = s->init(order, mem); !r) return plimbar::unexpected(r.error());
  return StreamPtr(std::move(s));
}

}  // namespace sevenz::detail
