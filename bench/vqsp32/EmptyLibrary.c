/* A shared library with nothing in it, preloaded beside the process bench's programs: what
 * loading any library costs, to tell from what the module costs. */
int vqsp32_bench_nothing(void) {
    return 0;
}
