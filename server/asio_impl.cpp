// Asio's own sources, compiled once for the whole program.
#include <asio/impl/src.hpp>
