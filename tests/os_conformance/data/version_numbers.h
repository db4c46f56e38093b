/* The version the conformance test file carries, for its resource script and the test. */
#define QZCONF_FILE_VERSION 1, 2, 3, 4
#define QZCONF_PRODUCT_VERSION 5, 6, 7, 8
