/* Placeholder peer: exits 0. Multi-process tests replace it with the
 * scripted peer program. */
int main(void) { return 0; }
