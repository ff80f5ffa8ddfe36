# The plugin wire protocol. Field ordinals are chosen so that the standard layout
# algorithm puts every field at the position both sides rely on; the golden byte
# tests pin those positions. Union members are declared in wire-tag order, because
# a union's discriminant is the member's rank by ordinal.
@0xb7c4d1e2f3a49586;

$import "/capnp/c++.capnp".namespace("plugin_protocol::schema");

struct WireMessage {            # (1, 1): tag at bits 0-15, variant at p0
  union {
    hello @0 :Hello;
    request @1 :Request;
    response @2 :Response;
    progress @3 :Progress;
  }
}

struct Hello {                  # (1, 1)
  version @0 :UInt32;
  id @1 :Text;
}

struct Request {                # (3, 1): id w0, op tag bits 64-79, stream id w2
  id @0 :UInt64;
  union {
    listDir @1 :Text;
    mkdir @2 :Text;
    rename @3 :RenameArgs;
    remove @4 :RemoveArgs;
    trash @5 :Text;
    read @6 :ReadArgs;
    write @7 :WriteArgs;
    caps @8 :Void;
    render @9 :RenderArgs;
    readRange @10 :ReadRangeArgs;
    writeChunk @11 :WriteChunkArgs;
    pack @12 :PackArgs;
    unlock @13 :Text;
    stat @14 :Text;
    openStream @15 :Text;
    readStream @16 :Void;
    closeStream @17 :Void;
    upload @18 :UploadArgs;
    download @19 :DownloadArgs;
    statTree @20 :Text;
    addLocal @21 :AddLocalArgs;
    renderLevel @22 :RenderLevelArgs;
    renderRegion @23 :RenderRegionArgs;
  }
  streamId @24 :UInt64;
}

struct RenameArgs { from @0 :Text; to @1 :Text; }
struct RemoveArgs { path @0 :Text; recursive @1 :Bool; }
struct ReadArgs { path @0 :Text; cap @1 :UInt64; }
struct WriteArgs { path @0 :Text; data @1 :Data; }
struct RenderArgs {
  inputSegment @0 :Text;
  inputLength @1 :UInt64;
  outputSegment @2 :Text;
  outputCapacity @3 :UInt64;
  filePath @4 :Text;
}
struct RenderLevelArgs { level @0 :UInt32; outputSegment @1 :Text; outputCapacity @2 :UInt64; }
struct RenderRegionArgs {
  level @0 :UInt32;
  x @1 :UInt32;
  y @2 :UInt32;
  width @3 :UInt32;
  height @4 :UInt32;
  outputSegment @5 :Text;
  outputCapacity @6 :UInt64;
}
struct ReadRangeArgs { path @0 :Text; offset @1 :UInt64; length @2 :UInt64; }
struct WriteChunkArgs { path @0 :Text; offset @1 :UInt64; data @2 :Data; }
struct PackEntry { localPath @0 :Text; archiveName @1 :Text; }
struct PackArgs {
  level @0 :UInt32;
  encryptNames @1 :Bool;
  progress @2 :Bool;
  volumeSize @3 :UInt64;
  target @4 :Text;
  entries @5 :List(PackEntry);
  password @6 :Text;
}
struct UploadArgs { localPath @0 :Text; path @1 :Text; offset @2 :UInt64; size @3 :UInt64; }
struct DownloadArgs { path @0 :Text; localPath @1 :Text; offset @2 :UInt64; length @3 :UInt64; }
struct AddLocalArgs { progress @0 :Bool; entries @1 :List(PackEntry); }

struct Response {               # (3, 1): id w0, reply tag bits 64-79, value w2
  id @0 :UInt64;
  union {
    ok @1 :Void;
    error @2 :ErrorReply;
    entries @3 :List(Entry);
    bytes @4 :Data;
    caps @5 :CapsReply;
    rendered @6 :Void;
    entry @7 :Entry;
    streamId @8 :Void;
    treeStats @9 :TreeStats;
  }
  value @10 :UInt64;
}

# The code stays a plain number so that values outside the known set can be reported.
struct ErrorReply { code @0 :UInt16; message @1 :Text; }

struct CapsReply {              # (1, 0): flag i at bit i
  writable @0 :Bool;
  trash @1 :Bool;
  setPerms @2 :Bool;
  mkdir @3 :Bool;
  writeChunk @4 :Bool;
  locked @5 :Bool;
  randomRead @6 :Bool;
  readStream @7 :Bool;
  localTransfer @8 :Bool;
  statTree @9 :Bool;
  addLocal @10 :Bool;
}

struct Entry {                  # (3, 1)
  isDir @0 :Bool;
  isSymlink @1 :Bool;
  hasMtime @2 :Bool;
  mode @3 :UInt32;
  size @4 :UInt64;
  mtime @5 :Int64;
  name @6 :Text;
}

struct TreeStats { totalBytes @0 :UInt64; fileCount @1 :UInt64; }

struct Progress {               # (2, 1)
  id @0 :UInt64;
  done @1 :UInt64;
  message @2 :Text;
}
