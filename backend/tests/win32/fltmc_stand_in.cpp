// Stands in for fltmc in the Wine prefix of the test run, where there is none: it lists nothing
// and exits 0, as fltmc does for an elevated process, so the tunnel tests can connect in
// application routing. The tests put it in the prefix's system folder only for the cases that
// need it.

int main() {
    return 0;
}
