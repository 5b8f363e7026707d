#pragma once
// The node program's commands (see its --help): running the node from a
// configuration file, the configuration check, and the key file commands.

namespace qv::node {

int node_main(int argc, char** argv);

}  // namespace qv::node
