mod debian/mirvo.ini
