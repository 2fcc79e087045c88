// The generated files of the corpus compiled as C++: the header must serve C++ callers,
// and the C files use nothing C++ rejects.
#include "corpus_xdr.c"

#include "corpus_clnt.c"

#include "corpus_svc.c"
