# W1 and W2 as Cap'n Proto structs, compiled by capnp in CMake (CapnpBench.cpp).
@0xc4d1e8a2b95f3a61;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("norvexbench::cp");

struct Where {
  x @0 :Float32;
  y @1 :Float32;
}

struct Child {
  value @0 :Int32;
}

struct SmallRecord {
  what @0 :UInt32;
  count @1 :Int32;
  stamp @2 :Int64;
  ratio @3 :Float64;
  ok @4 :Bool;
  name @5 :Text;
  text @6 :Text;
  where @7 :Where;
  child @8 :Child;
}

struct Empty {}

struct QueryEntry {
  name @0 :Text;
  value @1 :Empty;
}

struct QueryResult {
  entries @0 :List(QueryEntry);
}
