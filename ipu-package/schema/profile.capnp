@0xb83d5a9c40a73d46;
# The cycle profile file: one message whose root is Profile. Other tools
# write these files; this system only reads them.
#
# Field ordinals fix every field's place in the encoding; the declaration
# order below is the ordinal order and must never change.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("ipu::package::schema");

enum StepKind {
  exchange @0;
  compute @1;
  synchronization @2;
  idle @3;
}

struct Profile {
  schemaVersion @0 :UInt32;      # 1, 2 and 3 are read alike
  clockHz @1 :UInt64;            # tile clock; 0 means unknown
  tiles @2 :List(TileProfile);
}

struct TileProfile {
  physicalTile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct CycleSample {
  step @0 :ProfileStep;
  startCycle @1 :UInt32;         # raw 32-bit counter values; they wrap
  endCycle @2 :UInt32;
}

struct ProfileStep {
  localIndex @0 :UInt32;
  phase @1 :UInt32;
  epoch @2 :UInt32;
  operation @3 :Text;
  kind @4 :StepKind;
  kernel @5 :Text;               # empty when the step ran no kernel
  metadata @6 :List(MetadataEntry);
}

struct MetadataEntry {
  name @0 :Text;
  value @1 :Text;
}
