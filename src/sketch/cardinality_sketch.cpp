#include "sketch/cardinality_sketch.h"

namespace vorel {
// Placeholder until the sketch lands.
CardinalitySketch::CardinalitySketch() {}
CardinalitySketch::CardinalitySketch(HashKey, HashKey) {}
void CardinalitySketch::add_item(std::uint64_t) {}
double CardinalitySketch::estimate() { return 0.0; }
}  // namespace vorel
