// A statically linked program, for vqrun's warning about programs it cannot see.
int main() {
    return 0;
}
