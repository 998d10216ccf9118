@0xbb5cb53b7cea4b1b;
# The memory profile file: one message whose root is MemoryProfile. Other
# tools write these files; this system only reads them.
#
# Field ordinals fix every field's place in the encoding; the declaration
# order below is the ordinal order and must never change.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu::package::schema");

struct MemoryProfile {
  schemaVersion @0 :UInt32;      # only 1 is read
  memoryBase @1 :UInt32;
  memorySize @2 :UInt32;
  tiles @3 :List(TileMemory);
}

struct TileMemory {
  logicalTile @0 :UInt32;        # both tile numbers must fit in 16 bits
  physicalTile @1 :UInt32;
  regions @2 :List(MemoryRegion);
}

struct MemoryRegion {
  address @0 :UInt32;
  size @1 :UInt32;
  category @2 :Text;
  name @3 :Text;
  hasTensor @4 :Bool;            # tensor means nothing without it
  tensor @5 :UInt64;
  liveFrom @6 :UInt64;
  liveUntil @7 :UInt64;
}
