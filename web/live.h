// The live system view in the page: builds the metric tiles once, polls the
// monitor's samples every second while signed in, and draws the tiles, the
// GPU card, details, cores, GPU apps and drives from each answer.
#pragma once

namespace live {

// Fills the tile grid and wires the plots' hover read-outs; once, at start.
void build_tiles();
// Cancels the pending tick and, while signed in, runs one now; it re-arms itself.
void tick();

}  // namespace live
