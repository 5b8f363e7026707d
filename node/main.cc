// quillvane-node: the node program. See `quillvane-node --help`.
#include "node/program.h"

int main(int argc, char** argv) { return qv::node::node_main(argc, argv); }
