#pragma once

namespace varnel {

// What the entry hands to every arm besides its command's fields: the
// process's links to the outside that tests and the simulator replace.
struct Context {};

}  // namespace varnel
