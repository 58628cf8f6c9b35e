// mervox: the background agent of the tidewell sync system.
#include "mervox/cmd/handlers.hpp"
#include "mervox/cmd/startup.hpp"

int main(int argc, char** argv) { mervox::cmd::Main(argc, argv, mervox::cmd::DefaultHandlers()); }
