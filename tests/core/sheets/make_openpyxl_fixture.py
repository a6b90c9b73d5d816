# /usr/bin/python3 make_openpyxl_fixture.py
# Makes stock_openpyxl.xlsx with the openpyxl library (python3-openpyxl), a writer other than
# LibreOffice and our own exporter. Run once; the result is committed.
import datetime
import openpyxl

book = openpyxl.Workbook()
sheet = book.active
sheet.title = "Остатки"
sheet.append(["Остатки магазина"])
sheet.append([])
sheet.append(["Товар", "Штрихкод", "Стоимость", "Кол-во", "Тестер", "Дата"])
sheet.append(["Montale Black Aoud 100 ml", "4605000000011", 8900, 2, True, datetime.date(2026, 1, 31)])
sheet.append(["Kilian Angels Share 50 мл", "4605000000028", 21000.5, 1, False, datetime.date(2026, 2, 1)])
sheet.append(["Amouage Interlude Man edp 100", "4605000000035", "=C4*2", 0, True, None])
book.save("stock_openpyxl.xlsx")
