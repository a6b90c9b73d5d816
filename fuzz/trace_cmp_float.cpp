// GCC's -fsanitize-coverage=trace-cmp also traces floating-point comparisons, through two hooks
// that libFuzzer does not define. They are given here as no-ops: libFuzzer's value profile works
// on the integer comparisons alone.

extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
