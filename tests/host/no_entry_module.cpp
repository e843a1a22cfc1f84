// A loadable module without the get_providers entry point, for the loader's errors.
extern "C" int qrx_not_a_driver() { return 0; }
