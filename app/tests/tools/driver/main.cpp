// Placeholder until the headless driver lands.
int main() { return 0; }
