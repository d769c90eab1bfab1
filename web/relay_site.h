// The relay site's own pages, which carry no dashboard meta: the front page
// that opens a PC by name and the page a phone opens from a pairing code.
#pragma once
#include <string>

namespace site {

void start_site();
// Puts a PC name first in the stored list of recently opened PCs.
void remember_pc(const std::string& name);

}  // namespace site
