// Names that break the rule of .clang-tidy, one of each kind it checks for members:
// scripts/check-naming must report each of them.

class Counter {
  public:
    int total = 0;

  private:
    int Count = 0;
};

struct Entry {
    int value;
};
