// Files that tools/embed_assets.cpp compiled into the program, Brotli-compressed.
#pragma once

#include <cstddef>

namespace quorix {

struct EmbeddedFile {
  const char* path;            // "/index.html", or a key such as "bridge.js"
  const unsigned char* data;   // Brotli stream
  std::size_t size;            // compressed bytes
  std::size_t raw_size;        // bytes once decompressed
};

struct EmbeddedSet {
  const EmbeddedFile* files;
  std::size_t count;
};

// One function per generated set.
EmbeddedSet embedded_pages();   // the served page tree
EmbeddedSet embedded_bundle();  // window icon and the main window's bridge script

}  // namespace quorix
