// The block check of utf8.cpp, written once over the vector operations of
// the namespace that includes it (Vec, kWidth, load, table, lookup, ...):
// utf8.cpp includes it once per instruction set, inside that set's target
// region. Not a header of its own: no include guard, no includes.

// Checks the bytes block by block, each against the bytes before it.
inline bool is_valid_blocks(const unsigned char* p, const unsigned char* end) {
  const Vec first_high_table = table(kFirstHighTable);
  const Vec first_low_table = table(kFirstLowTable);
  const Vec second_high_table = table(kSecondHighTable);
  const Vec limits = incomplete_limits();
  const Vec low_nibble_mask = splat(0x0F);

  Vec error = zero();
  Vec previous = zero();
  Vec previous_incomplete = zero();
  const auto* block = p;
  unsigned char tail[kWidth] = {};
  for (;;) {
    const bool is_tail = end - block < kWidth;
    if (is_tail) {
      // The tail, padded with ASCII zeros, which also end any open sequence.
      // An empty input may come as a null pointer, which memcpy must not see.
      if (end != block) std::memcpy(tail, block, static_cast<std::size_t>(end - block));
      block = tail;
    }
    const Vec input = load(block);
    if (is_ascii(input)) {
      error = bit_or(error, previous_incomplete);
      previous_incomplete = zero();
    } else {
      const Vec before = carried(previous, input);
      const Vec previous1 = preceding<1>(input, before);
      const Vec special = bit_and(bit_and(lookup(first_high_table, high_nibbles(previous1)),
                                          lookup(first_low_table, bit_and(previous1, low_nibble_mask))),
                                  lookup(second_high_table, high_nibbles(input)));
      const Vec is_third = saturating_sub(preceding<2>(input, before), splat(0xE0 - 0x80));
      const Vec is_fourth = saturating_sub(preceding<3>(input, before), splat(0xF0 - 0x80));
      const Vec must_continue = bit_and(bit_or(is_third, is_fourth), splat(0x80));
      error = bit_or(error, bit_xor(must_continue, special));
      previous_incomplete = saturating_sub(input, limits);
    }
    previous = input;
    if (is_tail) break;
    block += kWidth;
  }
  return is_zero(bit_or(error, previous_incomplete));
}
