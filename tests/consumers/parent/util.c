/* SPDX-License-Identifier: MIT */
/* A library of the parent's own, under a name the library must leave free. */
int parent_util(void) { return 0; }
