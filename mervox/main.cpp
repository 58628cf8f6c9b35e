// mervox: the background agent of the tidewell sync system.
#include "mervox/cmd/handlers.hpp"
#include "mervox/cmd/startup.hpp"
#include "rowsmith/cryptotools/cryptotools.hpp"

int main(int argc, char** argv) {
  // Keys, tokens and names are drawn from the secure random source: without
  // one the agent must not start at all.
  rowsmith::cryptotools::MustCheckRandomSource();
  mervox::cmd::Main(argc, argv, mervox::cmd::DefaultHandlers());
}
